// "plugin:log|log": the front end's records in the native sink, target "webview::webview".
#pragma once

#include "shell/platform_service.hpp"

namespace quilm::shell {

std::unique_ptr<PlatformService> make_log_service();

} // namespace quilm::shell
