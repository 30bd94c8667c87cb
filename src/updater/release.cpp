/*
 * Reads a release description into a Release and checks a signed comment against it. read_release
 * runs DepthScan over the text first, so deep nesting is refused before the recursive parser sees
 * it. It then parses, checks the version, the optional texts and this platform's entry, and keeps
 * the parsed object in raw. package_comment builds the text a package's signature must carry.
 * judge_signed_comment compares a verified comment with it and demands a version newer than the
 * running one.
 */
#include "updater/release.hpp"

#include <fmt/format.h>

namespace quilm::updater {

namespace {

// A missing or null key gives an empty optional, a string gives its text, and any other value
// gives an error naming the key.
std::expected<std::optional<std::string>, std::string>
optional_text(const core::OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return std::unexpected(fmt::format("\"{}\" is not a text", key));
    return it->get<std::string>();
}

// One pass over the text without building it (nlohmann's SAX reader keeps no stack of its
// own, so any depth is safe): whether it nests deeper than the limit. It stops at the
// first level too deep; text that is not JSON is left to the reader that follows.
class DepthScan : public nlohmann::json_sax<core::OrderedJson> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // Returning false stops the scan at malformed text. too_deep then stays false, so the parse
    // that follows reports the text as not JSON.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool too_deep = false;

private:
    bool open() {
        // With the limit of 64, the description object is depth 1. The 65th nested container makes
        // the depth 65, which sets too_deep and stops the scan.
        too_deep = ++depth_ > kMaxReleaseDepth;
        return !too_deep;
    }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
};

// The URL's last path part: what the package's file is called.
std::string_view file_name_of(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    auto slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

} // namespace

std::expected<Release, std::string> read_release(std::string_view text) {
    DepthScan scan;
    // The scan's return value is ignored, and only too_deep decides here.
    core::OrderedJson::sax_parse(text, &scan);
    if (scan.too_deep)
        return std::unexpected(
            fmt::format("the release description nests deeper than {} levels", kMaxReleaseDepth));
    core::OrderedJson json = core::OrderedJson::parse(text, nullptr, false);
    if (json.is_discarded())
        return std::unexpected("the release description is not JSON");
    if (!json.is_object())
        return std::unexpected("the release description is not a JSON object");
    Release r;
    auto version = optional_text(json, "version");
    if (!version)
        return std::unexpected(version.error());
    if (!*version)
        return std::unexpected("the release description has no \"version\"");
    auto parsed = core::parse_version(**version);
    if (!parsed)
        return std::unexpected(fmt::format("\"{}\" is not a semantic version", **version));
    r.version_text = **version;
    // One leading 'v' is dropped, so "v4.7.68" is kept as "4.7.68". version_text is what goes into
    // the expected signed comment.
    if (r.version_text.starts_with('v'))
        r.version_text.erase(0, 1);
    r.version = *parsed;
    auto notes = optional_text(json, "notes");
    auto date = optional_text(json, "pub_date");
    if (!notes)
        return std::unexpected(notes.error());
    if (!date)
        return std::unexpected(date.error());
    r.notes = *notes;
    r.pub_date = *date;
    auto platforms = json.find("platforms");
    if (platforms == json.end() || !platforms->is_object())
        return std::unexpected("the release description has no \"platforms\" object");
    // Another platform's entry is that platform's programs' to judge.
    const std::string key(kPlatformKey);
    // Only kPlatformKey's entry is validated and stored. Other entries may be malformed without
    // failing the read, and a description without this platform still reads, with platforms left
    // empty.
    if (auto own = platforms->find(key); own != platforms->end()) {
        const core::OrderedJson& entry = *own;
        if (!entry.is_object())
            return std::unexpected(fmt::format("platform \"{}\" is not an object", key));
        auto url = optional_text(entry, "url");
        auto signature = optional_text(entry, "signature");
        if (!url || !*url)
            return std::unexpected(fmt::format("platform \"{}\" has no \"url\" text", key));
        if (!signature || !*signature)
            return std::unexpected(fmt::format("platform \"{}\" has no \"signature\" text", key));
        // The check is on the text's prefix, so the scheme must be written in lower case.
        if (!(*url)->starts_with("https://"))
            return std::unexpected(fmt::format("platform \"{}\": the URL is not https", key));
        r.platforms.emplace(key, PlatformPackage{**url, **signature});
    }
    r.raw = std::move(json);
    return r;
}

std::expected<PlatformPackage, std::string> package_for(const Release& release,
                                                        std::string_view platform) {
    auto it = release.platforms.find(platform);
    if (it == release.platforms.end())
        return std::unexpected(
            fmt::format("the release {} has no package for {}", release.version_text, platform));
    return it->second;
}

std::string package_comment(std::string_view version, std::string_view platform,
                            std::string_view url) {
    // For example, version "4.7.68", platform "linux-x86_64" and a URL ending in
    // "/quilm-4.7.68.tar.gz" give "quilm 4.7.68 linux-x86_64 quilm-4.7.68.tar.gz".
    return fmt::format("quilm {} {} {}", version, platform, file_name_of(url));
}

std::expected<void, std::string> judge_signed_comment(std::string_view comment,
                                                      const Release& release,
                                                      const PlatformPackage& package,
                                                      const core::Version& running) {
    // The expected comment is built from kPlatformKey and compared byte for byte. A package signed
    // for another version, platform or file name is therefore refused.
    std::string offered = package_comment(release.version_text, kPlatformKey, package.url);
    if (comment != offered)
        return std::unexpected(fmt::format(
            "the package is signed as \"{}\", but \"{}\" was offered", comment, offered));
    // Equal versions are refused as well, so the running release is never installed again.
    if (core::compare_versions(release.version, running) <= 0)
        return std::unexpected(
            fmt::format("the package is signed as version {}, which is not newer than the "
                        "running version {}",
                        release.version_text, running.text()));
    return {};
}

} // namespace quilm::updater
