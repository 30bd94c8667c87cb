// The keyboard held for Quilm's window in front while the Keyboard page waits for a new
// shortcut: every key press then reaches the page, also a combination another application
// has taken system-wide, which would otherwise go to that application and never to the
// page. The grab ends by itself after its limit, so a page that never releases it cannot
// keep the desktop's keyboard.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace quilm::shell {

// Longer than the page's own 8 s wait for keys.
inline constexpr std::chrono::milliseconds kKeyboardGrabLimit{10000};

class KeyboardGrab {
public:
    virtual ~KeyboardGrab() = default;
    // Holds the keyboard for the program's active window until release() or `limit`. A grab
    // while one is held takes it again for the window now in front within the same
    // capture: the capture ends at release() or at the first grab's limit, whichever comes
    // first, so it never lasts longer than that limit in all. A grab that fails ends the
    // capture. The error says why the keyboard was not taken.
    virtual std::expected<void, std::string> grab(std::chrono::milliseconds limit) = 0;
    // Lets the keyboard go; nothing when it is not held.
    virtual void release() = 0;
};

// The GTK desktop's grab (gtk/keyboard_grab_linux.cpp); any thread may call it.
std::shared_ptr<KeyboardGrab> make_keyboard_grab();

} // namespace quilm::shell
