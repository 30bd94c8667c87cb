// The platform services of this desktop that the front end calls: the clipboard writer,
// system-wide shortcuts, shell open and process restart. Each is created before the
// shell starts and works on the GTK main thread once it runs.
#pragma once

#include <memory>

#include "shell/platform_service.hpp"

namespace quilm::shell {

// "clipboard-manager": write_text {text} to the desktop clipboard, held while the
// program runs.
std::unique_ptr<PlatformService> make_clipboard_service();

// "global-shortcut": register {shortcuts, handler} and unregister_all {}; each press and
// release of a registered combination sends {shortcut, id, state: "Pressed" | "Released"}
// through the handler channel. A combination another program holds is refused with
// "Shortcut {} is already taken by another application", a text that is no accelerator
// with the parser's "invalid shortcut ..." (settings/accelerator.hpp); a refused call
// leaves every registration as it was.
std::unique_ptr<PlatformService> make_global_shortcut_service();

// "shell": open {path} with the desktop's default handler for it, as one argument and
// never through a command interpreter (the access check has matched the path against
// the open scope before).
std::unique_ptr<PlatformService> make_shell_open_service();

// "process": restart {} ends the event loop and starts the executable at the path the
// program was started from, so after an update the new program runs.
std::unique_ptr<PlatformService> make_process_service();

} // namespace quilm::shell
