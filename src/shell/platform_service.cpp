/*
 * Helpers of ServiceCall that look up arguments and build a call's error texts, plus the text for
 * an unsupported command.
 */
#include "shell/platform_service.hpp"

#include <fmt/format.h>

namespace quilm::shell {

const core::Json* ServiceCall::find(const std::string& key) const {
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string ServiceCall::missing(const std::string& key) const {
    // For key path and command open this gives: invalid args `path` for command `open`: command
    // open missing required key path.
    return invalid(key, fmt::format("command {} missing required key {}", command, key));
}

std::string ServiceCall::invalid(const std::string& key, const std::string& cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::expected<Channel, std::string> ServiceCall::channel(const std::string& key) const {
    auto id = arg(key, parse_channel_ref);
    if (!id)
        return std::unexpected(id.error());
    return Channel(outbox, page, *id);
}

std::string unsupported_text(std::string_view full_name) {
    return fmt::format("{} is not supported on this platform", full_name);
}

} // namespace quilm::shell
