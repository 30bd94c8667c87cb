// What one page load costs the origin: serving the document (decompression, nonce,
// policy) and the script module, and the access check of a platform-command call.
#include <benchmark/benchmark.h>

#include "shell/access.hpp"
#include "shell/asset_server.hpp"

namespace {

using namespace quilm;

// Looks up the assets and the security settings once, outside the timed loop, so each iteration
// times only serve_decoded_path. The body sizes are added up so that SetBytesProcessed reports
// throughput.
void serve(benchmark::State& state, const char* target) {
    const auto& assets = manifest::embedded_assets();
    const auto security = manifest::security_config();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = shell::serve_decoded_path(assets, security, "GET", target);
        bytes += r.body.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ServeDocument(benchmark::State& state) {
    serve(state, "/record-button");
}
BENCHMARK(BM_ServeDocument);

// Times the script module instead of the document.
void BM_ServeScriptModule(benchmark::State& state) {
    const auto& assets = manifest::embedded_assets();
    std::string module = "/index.html";
    // Takes the last path in the manifest that ends in ".js". If there is none, the target stays
    // "/index.html" and this benchmark serves the document instead.
    for (const auto& f : assets.files)
        if (f.path.ends_with(".js"))
            module = std::string(f.path);
    serve(state, module.c_str());
}
BENCHMARK(BM_ServeScriptModule);

// The "record-button" window writes clipboard text. In the access table both this window label and
// "clipboard-manager|write_text" are granted to local pages.
void BM_AccessCheckGranted(benchmark::State& state) {
    const core::Json args = {{"text", "hello"}};
    const shell::FsScopeFolders folders;
    for (auto _ : state)
        benchmark::DoNotOptimize(shell::check_platform_command(
            "record-button", "plugin:clipboard-manager|write_text", args, folders));
}
BENCHMARK(BM_AccessCheckGranted);

// "plugin:shell|open" is the only command whose table grant carries a scope id, so this case
// covers scoped grants. Its argument matches the "ms-settings:**" allow pattern in form.
void BM_AccessCheckShellOpen(benchmark::State& state) {
    const core::Json args = {{"path", "ms-settings:privacy-microphone"}};
    const shell::FsScopeFolders folders;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            shell::check_platform_command("main", "plugin:shell|open", args, folders));
}
BENCHMARK(BM_AccessCheckShellOpen);

} // namespace
