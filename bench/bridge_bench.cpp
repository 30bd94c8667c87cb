// What one message from a page costs the main thread, which reads it: a call whose
// arguments hold N members (19,990 is about the most a call may hold), an event whose
// payload does, and a call with a text of N MiB. The counter "answered" is 1 when the call
// went through, 0 when it was refused.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/log.hpp"
#include "manifest/access_table.hpp"
#include "shell/bridge.hpp"
#include "shell/fake_shell.hpp"

namespace {

using namespace quilm;

// {"k0":0,"k1":1,...} with `members` members.
std::string object_text(std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
        if (i)
            text += ',';
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

void run(benchmark::State& state, const std::string& cmd, const std::string& args) {
    // The refusals' log lines are not the figures.
    core::LogConfig quiet;
    quiet.to_stdout = false;
    core::configure_logging(quiet);
    auto outbox = std::make_shared<shell::Outbox>(nullptr);
    shell::FakeShell app{core::AppPaths{}};
    shell::BridgeSetup setup;
    setup.outbox = outbox;
    setup.events = std::make_shared<shell::EventHub>(outbox);
    setup.handler = [](core::CommandCall&& call) {
        call.responder.resolve(std::get<core::Json>(call.body).size());
        return true;
    };
    setup.app = &app;
    setup.table = &manifest::access_table();
    shell::Bridge bridge(std::move(setup));
    const std::string text = R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}";
    bool answered = false;
    for (auto _ : state) {
        bridge.receive({"main", 1}, text);
        auto items = outbox->take();
        answered = items.size() == 1 && items[0].json.starts_with("[0,1,true,");
        benchmark::DoNotOptimize(items);
    }
    state.counters["answered"] = answered;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CallWithMembers(benchmark::State& state) {
    run(state, "get_settings", object_text(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_CallWithMembers)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(19990)
    ->Arg(80000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void BM_EventWithMembers(benchmark::State& state) {
    run(state, "plugin:event|emit",
        R"({"event":"e","payload":)" + object_text(static_cast<std::size_t>(state.range(0))) + "}");
}
BENCHMARK(BM_EventWithMembers)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(80000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void BM_CallWithText(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)) * 1024 * 1024 - 64, 'a');
    run(state, "get_settings", R"({"text":")" + text + "\"}");
}
BENCHMARK(BM_CallWithText)->Arg(1)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace
