// A platform service offered to the front end ("plugin:{name}|{command}"). The shell
// registers them in a fixed order at start and routes each allowed call to its service.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace quilm::shell {

struct ServiceCall {
    std::string command;      // the part after "|"
    core::Json args;          // the call's JSON object
    std::string window_label; // set by the shell, never by the page
    core::Responder responder;
};

class PlatformService {
public:
    virtual ~PlatformService() = default;
    virtual std::string_view name() const = 0;
    virtual void invoke(ServiceCall call) = 0;
};

using ServiceList = std::vector<std::unique_ptr<PlatformService>>;

} // namespace quilm::shell
