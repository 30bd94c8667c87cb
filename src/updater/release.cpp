#include "updater/release.hpp"

#include <fmt/format.h>

namespace quilm::updater {

namespace {

std::expected<std::optional<std::string>, std::string>
optional_text(const core::OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return std::unexpected(fmt::format("\"{}\" is not a text", key));
    return it->get<std::string>();
}

} // namespace

std::expected<Release, std::string> read_release(std::string_view text) {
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
    for (const auto& [key, entry] : platforms->items()) {
        if (!entry.is_object())
            return std::unexpected(fmt::format("platform \"{}\" is not an object", key));
        auto url = optional_text(entry, "url");
        auto signature = optional_text(entry, "signature");
        if (!url || !*url)
            return std::unexpected(fmt::format("platform \"{}\" has no \"url\" text", key));
        if (!signature || !*signature)
            return std::unexpected(fmt::format("platform \"{}\" has no \"signature\" text", key));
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

} // namespace quilm::updater
