// The Win32 backend of the paste: the foreground window and its process, token elevation,
// the asynchronous key state and SendInput.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <thread>

#include "paste/paste.hpp"

namespace quilm::paste {

static_assert(sizeof(INPUT) == 40, "SendInput is handed 40-byte records on 64-bit Windows");
static_assert(kVkLShift == VK_LSHIFT && kVkRShift == VK_RSHIFT && kVkLControl == VK_LCONTROL &&
              kVkRControl == VK_RCONTROL && kVkLMenu == VK_LMENU && kVkRMenu == VK_RMENU &&
              kVkLWin == VK_LWIN && kVkRWin == VK_RWIN && kVkInsert == VK_INSERT);
static_assert(kKeyEventKeyUp == KEYEVENTF_KEYUP && kKeyEventExtendedKey == KEYEVENTF_EXTENDEDKEY);
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);

// Elevated when the token's TokenElevation value is non-zero. Does not close `process`.
ElevationResult is_process_elevated(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
    DWORD elevation = 0;
    DWORD returned = 0;
    if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &returned)) {
        auto error = static_cast<std::uint32_t>(GetLastError());
        CloseHandle(token);
        return std::unexpected(error);
    }
    CloseHandle(token);
    return elevation != 0;
}

// Those of `keys` that are down now (most significant bit of the asynchronous state).
std::vector<VirtualKey> held_modifier_keys(std::span<const VirtualKey> keys) {
    std::vector<VirtualKey> held;
    for (VirtualKey vk : keys)
        if (static_cast<SHORT>(GetAsyncKeyState(vk)) < 0)
            held.push_back(vk);
    return held;
}

namespace {

INPUT keyboard_input(const KeyRecord& record) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = record.vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(record.vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = record.flags;
    input.ki.time = 0;
    input.ki.dwExtraInfo = 0;
    return input;
}

class Win32Backend final : public PasteBackend {
public:
    // Windows has no foreground window for a moment while one loses activation; the keys
    // then still go where the system sends them.
    Foreground foreground_window() override {
        HWND window = GetForegroundWindow();
        if (!window)
            return {};
        return {.window = reinterpret_cast<WindowHandle>(window)};
    }

    std::uint32_t window_process_id(WindowHandle window) override {
        DWORD pid = 0;
        GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &pid);
        return pid;
    }

    // The console and the terminals of this platform paste with Ctrl+V.
    std::string window_class(WindowHandle) override { return {}; }

    std::uint32_t current_process_id() override { return GetCurrentProcessId(); }

    // The pseudo-handle of our own process needs no closing.
    ElevationResult own_elevation() override { return is_process_elevated(GetCurrentProcess()); }

    ElevationResult target_elevation(std::uint32_t pid) override {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process)
            return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
        auto elevated = is_process_elevated(process);
        CloseHandle(process);
        return elevated;
    }

    // SendInput goes to the foreground window whatever other key is down.
    bool other_keys_held() override { return false; }

    std::vector<VirtualKey> held_modifier_keys(std::span<const VirtualKey> keys) override {
        return paste::held_modifier_keys(keys);
    }

    SendResult send_inputs(std::span<const KeyRecord> records) override {
        std::vector<INPUT> inputs;
        inputs.reserve(records.size());
        for (const KeyRecord& record : records)
            inputs.push_back(keyboard_input(record));
        UINT count = static_cast<UINT>(inputs.size());
        UINT inserted = SendInput(count, inputs.data(), static_cast<int>(sizeof(INPUT)));
        std::uint32_t error = inserted == count ? 0 : static_cast<std::uint32_t>(GetLastError());
        return {inserted, error};
    }

    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

} // namespace

std::unique_ptr<PasteBackend> make_platform_backend() {
    return std::make_unique<Win32Backend>();
}

} // namespace quilm::paste
