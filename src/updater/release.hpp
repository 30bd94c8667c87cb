// The release description that the update endpoints serve:
//
//   {"version": "4.7.68", "notes": "...", "pub_date": "2026-12-15T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// "version" is a semantic version; "notes" and "pub_date" may be left out; each platform
// names its package's https URL and the Base64 text of the package's minisign signature
// file.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.hpp"
#include "core/semver.hpp"

namespace quilm::updater {

// The platform key of this program's packages.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct PlatformPackage {
    std::string url;
    std::string signature; // Base64 of the signature file
};

struct Release {
    std::string version_text;
    core::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformPackage, std::less<>> platforms;
    core::OrderedJson raw;
};

// The error names what is wrong with the text.
std::expected<Release, std::string> read_release(std::string_view text);

// This platform's package of a release; the error says that the release has none.
std::expected<PlatformPackage, std::string> package_for(const Release& release,
                                                        std::string_view platform);

} // namespace quilm::updater
