// A platform service offered to the front end ("plugin:{name}|{command}"). The shell
// registers them in a fixed order at start and routes each allowed call to its service,
// on the main thread; a service may answer later from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "shell/page_channel.hpp"

namespace quilm::shell {

class Shell;

struct ServiceCall {
    std::string command;      // the part after "|"
    core::Json args;          // the call's JSON object
    std::string window_label; // set by the shell, never by the page
    core::Responder responder;
    PageRef page; // the calling document
    std::shared_ptr<Outbox> outbox;
    Shell* app = nullptr;

    // "plugin:{service}|{command}" of this call, for messages.
    std::string full_name;

    // The callback channel that the argument `key` names ("__CHANNEL__:N"); the error is
    // the invalid-args text.
    std::expected<Channel, std::string> channel(const std::string& key) const;
    // A required argument read by `reader` (core/json_read.hpp); the error is the
    // invalid-args text: "invalid args `{key}` for command `{command}`: {cause}".
    template <class F> auto arg(const std::string& key, F reader) const {
        using T = std::remove_cvref_t<decltype(*reader(std::declval<const core::Json&>()))>;
        const core::Json* v = find(key);
        if (!v)
            return std::expected<T, std::string>(std::unexpect, missing(key));
        auto r = reader(*v);
        if (!r)
            return std::expected<T, std::string>(std::unexpect, invalid(key, r.error()));
        return std::expected<T, std::string>(std::move(*r));
    }

private:
    const core::Json* find(const std::string& key) const;
    std::string missing(const std::string& key) const;
    std::string invalid(const std::string& key, const std::string& cause) const;
};

class PlatformService {
public:
    virtual ~PlatformService() = default;
    virtual std::string_view name() const = 0;
    virtual void invoke(ServiceCall& call) = 0;
};

using ServiceList = std::vector<std::unique_ptr<PlatformService>>;

// The answer of every granted platform command that this platform does not carry out:
// "{command} is not supported on this platform".
std::string unsupported_text(std::string_view full_name);

} // namespace quilm::shell
