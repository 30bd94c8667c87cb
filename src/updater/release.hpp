// The release description that the update endpoints serve:
//
//   {"version": "4.7.68", "notes": "...", "pub_date": "2026-12-15T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
//
// "version" is a semantic version; "notes" and "pub_date" may be left out; each platform
// names its package's https URL and the Base64 text of the package's minisign signature
// file. Only this program's own platform entry is read; the others are passed on as they
// are, in `raw`.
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

// A description nesting deeper is refused before anything recursive (reading, copying,
// writing) touches it; the description object itself is the first level.
inline constexpr std::size_t kMaxReleaseDepth = 64;

struct PlatformPackage {
    std::string url;
    std::string signature; // Base64 of the signature file
};

struct Release {
    std::string version_text;
    core::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformPackage, std::less<>> platforms; // this platform's only
    core::OrderedJson raw;
};

// The error names what is wrong with the text.
std::expected<Release, std::string> read_release(std::string_view text);

// This platform's package of a release; the error says that the release has none.
std::expected<PlatformPackage, std::string> package_for(const Release& release,
                                                        std::string_view platform);

// The trusted comment that scripts/package signs with a package:
// "quilm <version> <platform key> <file name>", the file name being the last part of the
// package's URL.
std::string package_comment(std::string_view version, std::string_view platform,
                            std::string_view url);

// Whether a verified signature's trusted comment is the one of the release offered, and
// the version it signs is newer than the running one. The error says what was signed and
// what was offered: an older package that an endpoint offers under a newer version is
// refused here, before it is unpacked.
std::expected<void, std::string> judge_signed_comment(std::string_view comment,
                                                      const Release& release,
                                                      const PlatformPackage& package,
                                                      const core::Version& running);

} // namespace quilm::updater
