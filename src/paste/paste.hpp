// The synthesized paste: types Ctrl+V into the application in front (Ctrl+Shift+V or
// Shift+Insert into a known terminal emulator, whose Ctrl+V goes to the program inside it),
// after refusing our own windows, targets that an unelevated program cannot reach and a
// desktop with no window in front, and after short waits for held keys. The decision is
// platform-free and runs over a small backend; paste_x11.cpp (XTest) and paste_windows.cpp
// (SendInput) provide the real ones. This header includes no platform and no library header, so
// every backend can use it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::paste {

inline constexpr std::string_view kPasteTargetIsQuilm = "paste-target-is-quilm";
inline constexpr std::string_view kPasteBlocked = "paste-blocked";
// No window is in front (the bare desktop was clicked): a chord typed now reaches nothing,
// so the text stays on the clipboard.
inline constexpr std::string_view kPasteNoTarget = "paste-no-target";

// The short-count warning carries this target on every platform.
inline constexpr std::string_view kPasteLogTarget = "quilm_desktop_lib::paste::windows";

// Win32 virtual-key codes; the X11 backend maps them to keysyms. Named apart from the
// Win32 macros so that this header and <windows.h> can meet in one file.
using VirtualKey = std::uint16_t;
inline constexpr VirtualKey kVkLShift = 0xA0;
inline constexpr VirtualKey kVkRShift = 0xA1;
inline constexpr VirtualKey kVkLControl = 0xA2;
inline constexpr VirtualKey kVkRControl = 0xA3;
inline constexpr VirtualKey kVkLMenu = 0xA4;
inline constexpr VirtualKey kVkRMenu = 0xA5;
inline constexpr VirtualKey kVkLWin = 0x5B;
inline constexpr VirtualKey kVkRWin = 0x5C;
inline constexpr VirtualKey kVkV = 0x56;
inline constexpr VirtualKey kVkInsert = 0x2D;

// Held modifiers are reported and released in this order.
inline constexpr std::array<VirtualKey, 8> MODIFIER_KEYS = {
    kVkLShift, kVkRShift, kVkLControl, kVkRControl, kVkLMenu, kVkRMenu, kVkLWin, kVkRWin};

inline constexpr std::uint32_t kKeyEventExtendedKey = 1; // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kKeyEventKeyUp = 2;       // KEYEVENTF_KEYUP

// The Win32 code the target checks look for; the X11 backend answers it for a process
// whose owner cannot be read.
inline constexpr std::uint32_t kErrorAccessDenied = 5; // ERROR_ACCESS_DENIED

// One keyboard input record: a key and its flags (0 for a press).
struct KeyRecord {
    VirtualKey vk = 0;
    std::uint32_t flags = 0;
    bool operator==(const KeyRecord&) const = default;
};

// Elevated (true) or not, or the error code of the query that failed.
using ElevationResult = std::expected<bool, std::uint32_t>;

struct SendResult {
    std::uint32_t inserted = 0; // records the system accepted
    std::uint32_t error = 0;    // the system's code when fewer than all were accepted
};

using WindowHandle = std::uintptr_t;
using Clock = std::chrono::steady_clock;

// Where what is typed now goes.
struct Foreground {
    // The window that has the keyboard focus; empty when the system names none.
    std::optional<WindowHandle> window;
    // True when no window has it at all, so typed keys reach nothing (the window manager
    // names no active window). With `window` empty and this false the keys go where the
    // system sends them (X11 without a window manager: the window under the pointer).
    bool none = false;
};

// The key chord that pastes into a window.
enum class PasteChord {
    CtrlV,       // applications at large
    CtrlShiftV,  // terminal emulators that paste the clipboard with Ctrl+Shift+V
    ShiftInsert, // terminals without it (xterm, rxvt): they paste the PRIMARY selection
};

// The chord for a window of this class (X11's WM_CLASS class; case does not matter).
PasteChord chord_for_window_class(std::string_view window_class);

// What the decision needs of the platform. One backend serves one call of the paste, on
// the thread that made it.
class PasteBackend {
public:
    virtual ~PasteBackend() = default;
    virtual Foreground foreground_window() = 0;
    // The process that owns the window; 0 when it cannot be told.
    virtual std::uint32_t window_process_id(WindowHandle window) = 0;
    // The class of the application's window (X11's WM_CLASS); empty when it has none.
    virtual std::string window_class(WindowHandle window) = 0;
    virtual std::uint32_t current_process_id() = 0;
    virtual ElevationResult own_elevation() = 0;
    // Opens the process for a query and asks for its elevation; an error code from
    // either step.
    virtual ElevationResult target_elevation(std::uint32_t pid) = 0;
    // Whether a key that is not a modifier is down now. On X11 a key held down that started
    // a passive grab (the system-wide shortcut that ended the dictation, ours or another
    // client's) keeps the keyboard grabbed until it goes up, and the server hands
    // synthesized keys to the grabbing client instead of the focused window.
    virtual bool other_keys_held() = 0;
    // Those of `keys` that are down now, in the order of `keys`.
    virtual std::vector<VirtualKey> held_modifier_keys(std::span<const VirtualKey> keys) = 0;
    // Hands every record to the input queue in one call.
    virtual SendResult send_inputs(std::span<const KeyRecord> records) = 0;
    virtual Clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// Success, or "paste-target-is-quilm" / "paste-blocked" / "paste-no-target".
using PasteOutcome = std::expected<void, std::string>;

inline constexpr std::chrono::milliseconds kModifierWait{600};
inline constexpr std::chrono::milliseconds kModifierPoll{10};

// One release record per held key, in the same order, the chord's own modifiers (left
// Ctrl, and left Shift where the chord has it) left out: the chord presses and releases
// them itself.
std::vector<KeyRecord> modifier_release_inputs(std::span<const VirtualKey> held,
                                               PasteChord chord = PasteChord::CtrlV);

// The chord's modifiers down, the releases of `held`, its key down and up, its modifiers
// up: left Ctrl down, the releases, V down, V up, left Ctrl up for Ctrl+V.
std::vector<KeyRecord> paste_sequence(std::span<const VirtualKey> held,
                                      PasteChord chord = PasteChord::CtrlV);

// The whole paste over `backend`.
PasteOutcome send_paste_keystrokes(PasteBackend& backend);

// The whole paste over this platform's backend.
PasteOutcome send_paste_keystrokes();

// This platform's backend (X11 on Linux, Win32 on Windows).
std::unique_ptr<PasteBackend> make_platform_backend();

// The process of a window's owner: the one the display server knows for the client that
// created the window (from its connection's credentials, which no client can fake), else
// the process id the window publishes for itself (_NET_WM_PID). A sandboxed application
// publishes its id inside the sandbox, which on the host names another process. 0 for
// "unknown".
std::uint32_t window_owner_pid(std::uint32_t server_pid,
                               std::optional<std::uint32_t> published_pid);

// Linux has no input barrier like the Windows one, so a process counts as elevated when it
// runs as root (effective uid 0 on the Uid line of its /proc/PID/status). A status that
// cannot be read or holds no Uid line answers kErrorAccessDenied.
ElevationResult elevation_from_status_file(const std::string& path);

} // namespace quilm::paste
