#include "updater/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace quilm::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quilm_desktop_lib::updater";

Headers read_headers(const core::Json& args) {
    Headers headers;
    auto it = args.find("headers");
    if (it == args.end() || !it->is_array())
        return headers;
    for (const auto& pair : *it)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    return headers;
}

// A package whose signature held, open since its download was created: it is installed
// from this descriptor, never opened again by its name.
struct VerifiedPackage {
    fs::path path;
    core::Fd file;
};

} // namespace

UpdaterConfig updater_config(const core::OrderedJson& plugins, std::string current_version,
                             fs::path program_dir) {
    UpdaterConfig c;
    c.current_version = std::move(current_version);
    c.program_dir = std::move(program_dir);
    auto it = plugins.find("updater");
    if (it == plugins.end() || !it->is_object())
        return c;
    if (auto e = it->find("endpoints"); e != it->end() && e->is_array())
        for (const auto& url : *e)
            if (url.is_string())
                c.endpoints.push_back(url.get<std::string>());
    if (auto k = it->find("pubkey"); k != it->end() && k->is_string())
        c.pubkey = k->get<std::string>();
    return c;
}

Transport https_transport(HttpLimits package_limits) {
    Transport t;
    t.get_text = [](const std::string& url, const Headers& headers) {
        return http_get_text(url, headers, kDescriptionLimits);
    };
    t.download = [package_limits](const std::string& url, const Headers& headers, int file,
                                  const DownloadEvents& events) {
        return http_download(url, headers, file, package_limits, events);
    };
    return t;
}

struct Updater::State {
    UpdaterConfig config;
    Transport transport;
    std::mutex mutex;
    std::uint64_t next_rid = 1;
    std::map<std::uint64_t, Offer> offers;
    std::map<std::uint64_t, VerifiedPackage> downloaded; // by resource id
    bool busy = false;
    // The version an install of this session put in the program folder: releases are
    // judged against it, and the folder of the running program (now "{program}.previous")
    // is never replaced before a restart.
    std::optional<std::string> installed_version;
    std::once_flag left_downloads_removed;

    // Verified packages never installed are of no use once the updater goes.
    ~State() {
        std::error_code ec;
        for (const auto& [rid, package] : downloaded)
            fs::remove(package.path, ec);
    }

    // Each offer's verified package, "{program}.download-{rid}" beside the program folder,
    // so a download of one offer never replaces or removes another's.
    fs::path download_path(std::uint64_t rid) const {
        ProgramFolders f = program_folders(config.program_dir);
        return f.current.parent_path() /
               fmt::format("{}.download-{}", f.current.filename().string(), rid);
    }
    // Where that package is written until its signature holds: a refused download of an
    // offer already verified leaves the verified package as it was.
    fs::path partial_path(std::uint64_t rid) const {
        fs::path path = download_path(rid);
        path += ".part";
        return path;
    }
};

namespace {

// Whether `name` is "{program}.download-{rid}" or that with ".part": the names of this
// updater's downloads.
bool is_download_name(std::string_view name, std::string_view program) {
    if (!name.starts_with(program) || !name.substr(program.size()).starts_with(".download-"))
        return false;
    name.remove_prefix(program.size() + std::string_view(".download-").size());
    if (name.ends_with(".part"))
        name.remove_suffix(5);
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Downloads that an earlier run left (killed mid-download, or ended before it installed
// what it verified) each hold up to a package's size. Only this user's own regular files of
// those names go; links are not followed.
void remove_left_downloads(const ProgramFolders& f) {
    fs::path dir = f.current.parent_path();
    std::string program = f.current.filename().string();
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return;
    DIR* listing = ::fdopendir(dir_fd);
    if (!listing) {
        ::close(dir_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (is_download_name(entry->d_name, program))
            names.emplace_back(entry->d_name);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0)
            core::log_info(kTarget, "[update] removed {}, left by an earlier run",
                           (dir / name).string());
        else
            core::log_warn(kTarget, "[update] cannot remove {}: {}", (dir / name).string(),
                           std::strerror(errno));
    }
    ::closedir(listing);
}

// Holds the updater busy for one download or install and frees it however that ends,
// a throw included.
class BusyHold {
public:
    BusyHold(std::mutex& mutex, bool& busy) : mutex_(mutex), busy_(busy) {}
    ~BusyHold() {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;

private:
    std::mutex& mutex_;
    bool& busy_;
};

// A downloaded file, removed when the download fails or is refused, or once it is
// installed, whatever ends it.
class DownloadFile {
public:
    explicit DownloadFile(fs::path path) : path_(std::move(path)) {}
    ~DownloadFile() {
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    const fs::path& path() const { return path_; }
    fs::path keep() {
        kept_ = true;
        return path_;
    }

private:
    fs::path path_;
    bool kept_ = false;
};

} // namespace

Updater::Updater(UpdaterConfig config, Transport transport) : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
    state_->transport = std::move(transport);
}

std::expected<core::OrderedJson, std::string> Updater::check(const Headers& headers) {
    auto current = core::parse_version(state_->config.current_version);
    if (!current)
        return std::unexpected(fmt::format("the running version {} is not a semantic version",
                                           state_->config.current_version));
    // A copy that scripts/install did not make (a build folder, a system location) is
    // never replaced, so no release is offered to it.
    ProgramFolders folders = program_folders(state_->config.program_dir);
    std::error_code ec;
    if (!fs::is_regular_file(folders.current / kInstalledMarker, ec)) {
        core::log_info(kTarget,
                       "[update] no update is offered: {} was not installed by "
                       "scripts/install, so it is not replaced",
                       folders.current.string());
        return core::OrderedJson(nullptr);
    }
    // Nor to one whose folder another user could change: the downloads, the staging folder
    // and the replaced program are made there.
    if (auto shared = shared_parent(folders)) {
        core::log_info(kTarget, "[update] no update is offered: {}, so {} is not replaced", *shared,
                       folders.current.string());
        return core::OrderedJson(nullptr);
    }
    std::call_once(state_->left_downloads_removed, remove_left_downloads, folders);
    std::optional<Release> release;
    std::string_view answered_by;
    for (const auto& url : state_->config.endpoints) {
        auto text = state_->transport.get_text(url, headers);
        if (!text) {
            core::log_warn(kTarget, "[update] {}", text.error());
            continue;
        }
        auto read = read_release(*text);
        if (!read) {
            core::log_warn(kTarget, "[update] {}: {}", url, read.error());
            continue;
        }
        release = std::move(*read);
        answered_by = url;
        break;
    }
    if (!release)
        return std::unexpected(std::string(kNoValidRelease));
    // After an install the program folder holds a newer version than the one running.
    std::optional<std::string> installed;
    {
        std::lock_guard lock(state_->mutex);
        installed = state_->installed_version;
    }
    auto installed_version = installed ? core::parse_version(*installed) : current;
    if (!installed_version)
        return std::unexpected(
            fmt::format("the installed version {} is not a semantic version", *installed));
    if (core::compare_versions(release->version, *installed_version) <= 0) {
        if (installed)
            core::log_info(kTarget, "[update] no newer release: {} offers {}, and {} is installed",
                           answered_by, release->version_text, *installed);
        else
            core::log_info(kTarget, "[update] no newer release: {} offers {}, and {} runs",
                           answered_by, release->version_text, state_->config.current_version);
        return core::OrderedJson(nullptr);
    }
    auto package = package_for(*release, kPlatformKey);
    if (!package)
        return std::unexpected(package.error());
    core::OrderedJson handle = {
        {"rid", 0},
        {"currentVersion", state_->config.current_version},
        {"version", release->version_text},
        {"date", release->pub_date ? core::OrderedJson(*release->pub_date) : nullptr},
        {"body", release->notes ? core::OrderedJson(*release->notes) : nullptr},
        {"rawJson", release->raw},
    };
    std::lock_guard lock(state_->mutex);
    std::uint64_t rid = state_->next_rid++;
    handle["rid"] = rid;
    state_->offers.emplace(rid, Offer{std::move(*release), std::move(*package), headers});
    return handle;
}

std::expected<void, std::string>
Updater::download(std::uint64_t rid, const std::function<void(const core::OrderedJson&)>& message) {
    Offer offer;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->offers.find(rid);
        if (it == state_->offers.end())
            return std::unexpected(fmt::format("resource id {} is invalid", rid));
        if (state_->busy)
            return std::unexpected("an update is already being downloaded or installed");
        state_->busy = true;
        offer = it->second;
    }
    BusyHold hold(state_->mutex, state_->busy);
    const std::string& version = offer.release.version_text;
    // Every way a download ends without a verified package leaves one line in the log.
    auto refuse = [&](std::string error) -> std::expected<void, std::string> {
        core::log_warn(kTarget, "[update] {} refused: {}", version, error);
        return std::unexpected(fmt::format("Signature verification failed: {}", error));
    };
    auto key = read_public_key_base64(state_->config.pubkey);
    if (!key) {
        core::log_warn(kTarget, "[update] {} not downloaded: {}", version, key.error());
        return std::unexpected(key.error());
    }
    auto signature = read_signature_base64(offer.package.signature);
    if (!signature)
        return refuse(signature.error());
    if (auto judged = judge_signature(*key, *signature); !judged)
        return refuse(judged.error());
    // Made anew, never through a link: nothing that was at its name before is written, and
    // the package is checked and installed from this descriptor.
    const fs::path partial = state_->partial_path(rid);
    core::Fd written(::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR));
    if (written.get() < 0) {
        std::string error =
            fmt::format("cannot create {}: {}", partial.string(), std::strerror(errno));
        core::log_warn(kTarget, "[update] {} not downloaded: {}", version, error);
        return std::unexpected(fmt::format("Download failed: {}", error));
    }
    DownloadFile file(partial);
    DownloadEvents events;
    events.started = [&](std::optional<std::uint64_t> length) {
        message({{"event", "Started"},
                 {"data", {{"contentLength", length ? core::OrderedJson(*length) : nullptr}}}});
    };
    events.chunk = [&](std::size_t n) {
        message({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    };
    auto fetched =
        state_->transport.download(offer.package.url, offer.headers, written.get(), events);
    if (!fetched) {
        core::log_warn(kTarget, "[update] {} not downloaded: {}", version, fetched.error());
        return std::unexpected(fmt::format("Download failed: {}", fetched.error()));
    }
    message({{"event", "Finished"}});
    // Nothing of the package is used before its signature holds, and the signed comment
    // names this very release: a package signed for an older one is refused.
    auto verified = verify_file(written.get(), *key, *signature, kPackageLimits.max_bytes);
    if (!verified)
        return refuse(verified.error());
    auto current = core::parse_version(state_->config.current_version);
    if (!current)
        return refuse(fmt::format("the running version {} is not a semantic version",
                                  state_->config.current_version));
    if (auto judged = judge_signed_comment(*verified, offer.release, offer.package, *current);
        !judged)
        return refuse(judged.error());
    fs::path verified_path = state_->download_path(rid);
    std::error_code ec;
    fs::rename(file.path(), verified_path, ec);
    if (ec) {
        std::string error = fmt::format("cannot rename {} to {}: {}", file.path().string(),
                                        verified_path.string(), ec.message());
        core::log_warn(kTarget, "[update] {} not downloaded: {}", version, error);
        return std::unexpected(fmt::format("Download failed: {}", error));
    }
    file.keep();
    std::lock_guard lock(state_->mutex);
    state_->downloaded[rid] = VerifiedPackage{std::move(verified_path), std::move(written)};
    return {};
}

std::expected<void, std::string> Updater::install(std::uint64_t rid) {
    std::string version;
    VerifiedPackage package;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->downloaded.find(rid);
        if (it == state_->downloaded.end())
            return std::unexpected(state_->offers.contains(rid)
                                       ? "the update has not been downloaded"
                                       : fmt::format("resource id {} is invalid", rid));
        if (state_->busy)
            return std::unexpected("an update is already being downloaded or installed");
        version = state_->offers.at(rid).release.version_text;
        // The folder an install set aside holds the running program until it restarts.
        if (state_->installed_version) {
            std::string error = fmt::format(
                "{} is installed already and starts when Quilm restarts; until then {} holds "
                "the running program, which is not replaced",
                *state_->installed_version,
                program_folders(state_->config.program_dir).previous.string());
            core::log_warn(kTarget, "[update] {} not installed: {}", version, error);
            return std::unexpected(fmt::format("Install failed: {}", error));
        }
        package = std::move(it->second);
        state_->downloaded.erase(it);
        state_->busy = true;
    }
    // The hold before the file, so it ends after it: the updater stays busy until the
    // package is removed, and no download of the offer meets a file about to go.
    BusyHold hold(state_->mutex, state_->busy);
    DownloadFile file(std::move(package.path));
    auto installed = install_package(package.file.get(), state_->config.program_dir);
    if (!installed) {
        core::log_warn(kTarget, "[update] {} not installed: {}", version, installed.error());
        return std::unexpected(fmt::format("Install failed: {}", installed.error()));
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->installed_version = version;
    }
    core::log_info(kTarget, "[update] installed {} in {}", version,
                   state_->config.program_dir.string());
    return {};
}

namespace {

class UpdaterService : public shell::PlatformService {
public:
    explicit UpdaterService(std::shared_ptr<Updater> updater) : updater_(std::move(updater)) {}
    std::string_view name() const override { return "updater"; }

    void invoke(shell::ServiceCall& call) override {
        const std::string& command = call.command;
        if (command == "check") {
            Headers headers = read_headers(call.args);
            return run(std::move(call.responder),
                       [updater = updater_, headers] { return updater->check(headers); });
        }
        if (command != "download" && command != "install" && command != "download_and_install")
            return call.responder.reject(shell::unsupported_text(call.full_name));
        auto rid = call.arg("rid", core::read_i64);
        if (!rid)
            return call.responder.reject(rid.error());
        if (*rid < 0)
            return call.responder.reject(fmt::format("resource id {} is invalid", *rid));
        std::optional<shell::Channel> channel;
        if (command != "install") {
            auto ch = call.channel("onEvent");
            if (!ch)
                return call.responder.reject(ch.error());
            channel = std::move(*ch);
        }
        bool download = command != "install", install = command != "download";
        run(std::move(call.responder),
            [updater = updater_, rid = static_cast<std::uint64_t>(*rid), channel, download,
             install]() -> std::expected<core::OrderedJson, std::string> {
                if (download) {
                    auto got = updater->download(
                        rid, [&](const core::OrderedJson& m) { channel->send(m); });
                    if (!got)
                        return std::unexpected(got.error());
                }
                if (install) {
                    if (auto done = updater->install(rid); !done)
                        return std::unexpected(done.error());
                }
                return core::OrderedJson(nullptr);
            });
    }

private:
    template <class F> static void run(core::Responder responder, F work) {
        auto shared = std::make_shared<core::Responder>(std::move(responder));
        (void)core::Runtime::global().run_blocking_task([shared, work = std::move(work)] {
            try {
                shared->answer(work());
            } catch (const std::exception& e) {
                core::log_warn(kTarget, "[update] the update service failed: {}", e.what());
                shared->reject(fmt::format("the update service failed: {}", e.what()));
            }
        });
    }

    std::shared_ptr<Updater> updater_;
};

} // namespace

std::unique_ptr<shell::PlatformService> make_updater_service(std::shared_ptr<Updater> updater) {
    return std::make_unique<UpdaterService>(std::move(updater));
}

std::unique_ptr<shell::PlatformService> make_updater_service(UpdaterConfig config) {
    return make_updater_service(std::make_shared<Updater>(std::move(config), https_transport()));
}

} // namespace quilm::updater
