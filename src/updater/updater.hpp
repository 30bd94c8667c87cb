// The update service ("plugin:updater|..."): check asks the configured endpoints in order
// for a release description and offers the release when it is newer than the running
// program; download fetches its package and verifies the minisign signature against the
// configured key; install puts the verified package in place of the program folder;
// download_and_install does both.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "shell/platform_service.hpp"
#include "updater/http.hpp"
#include "updater/release.hpp"

namespace quilm::updater {

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey; // Base64 of a minisign public-key file
    std::string current_version;
    std::filesystem::path program_dir; // the running executable's folder
};

// The "updater" plugin settings of the application description ({endpoints, pubkey}).
UpdaterConfig updater_config(const core::OrderedJson& plugins, std::string current_version,
                             std::filesystem::path program_dir);

// What the service reaches over the network, so its logic is tested without one.
struct Transport {
    std::function<std::expected<std::string, std::string>(const std::string& url,
                                                          const Headers& headers)>
        get_text;
    // Writes the package to the open `file`.
    std::function<std::expected<void, std::string>(const std::string& url, const Headers& headers,
                                                   int file, const DownloadEvents& events)>
        download;
};

// libcurl over https: the description within kDescriptionLimits, packages within
// package_limits.
Transport https_transport(HttpLimits package_limits = kPackageLimits);

inline constexpr std::string_view kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";

// One offered release, held under its resource id until it is installed.
struct Offer {
    Release release;
    PlatformPackage package;
    Headers headers;
};

class Updater {
public:
    Updater(UpdaterConfig config, Transport transport);

    // Null when the release is not newer; otherwise {rid, currentVersion, version, date,
    // body, rawJson}.
    std::expected<core::OrderedJson, std::string> check(const Headers& headers);
    // Downloads and verifies the offer's package; `message` receives the Started,
    // Progress and Finished events.
    std::expected<void, std::string>
    download(std::uint64_t rid, const std::function<void(const core::OrderedJson&)>& message);
    // Installs the package that download verified for this offer.
    std::expected<void, std::string> install(std::uint64_t rid);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The platform service over an Updater; calls run on the blocking pool.
std::unique_ptr<shell::PlatformService> make_updater_service(UpdaterConfig config);
std::unique_ptr<shell::PlatformService> make_updater_service(std::shared_ptr<Updater> updater);

} // namespace quilm::updater
