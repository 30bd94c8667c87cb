// A scripted paste backend with a fake clock: the window in front, the processes and
// their elevation, the window's class, and when each modifier and other key is pressed and
// let go. It records what the decision asked.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "paste/paste.hpp"

namespace quilm::paste::testing {

class FakeBackend final : public PasteBackend {
public:
    using ms = std::chrono::milliseconds;
    static constexpr ms kForever = ms::max();

    std::optional<WindowHandle> window = 0x4a00007;
    // No window in front at all (the window manager names none active).
    bool none_in_front = false;
    std::uint32_t window_pid = 4321;
    std::string wm_class = "Gedit";
    std::uint32_t own_pid = 1000;
    ElevationResult own = false;
    ElevationResult target = false;
    // How long after the start each modifier stays down, and when it went down (at the
    // start unless set).
    std::map<VirtualKey, ms> held_for;
    std::map<VirtualKey, ms> pressed_at;
    // How long after the start a key that is not a modifier stays down.
    ms other_key_held_for{0};
    // What send_inputs answers; unset: every record inserted.
    std::optional<SendResult> send_answer;

    // What happened.
    std::vector<std::string> calls;
    std::vector<std::vector<KeyRecord>> sends;
    int polls = 0;       // of the modifiers
    int other_polls = 0; // of the other keys
    ms elapsed{0};

    Foreground foreground_window() override {
        calls.push_back("foreground_window");
        return {.window = window, .none = none_in_front};
    }
    std::uint32_t window_process_id(WindowHandle) override {
        calls.push_back("window_process_id");
        return window_pid;
    }
    std::string window_class(WindowHandle) override {
        calls.push_back("window_class");
        return wm_class;
    }
    std::uint32_t current_process_id() override {
        calls.push_back("current_process_id");
        return own_pid;
    }
    ElevationResult own_elevation() override {
        calls.push_back("own_elevation");
        return own;
    }
    ElevationResult target_elevation(std::uint32_t pid) override {
        calls.push_back("target_elevation " + std::to_string(pid));
        return target;
    }
    bool other_keys_held() override {
        ++other_polls;
        return elapsed < other_key_held_for;
    }
    std::vector<VirtualKey> held_modifier_keys(std::span<const VirtualKey> keys) override {
        ++polls;
        std::vector<VirtualKey> held;
        for (VirtualKey vk : keys) {
            auto it = held_for.find(vk);
            auto down = pressed_at.find(vk);
            bool pressed = down == pressed_at.end() || elapsed >= down->second;
            if (it != held_for.end() && pressed && elapsed < it->second)
                held.push_back(vk);
        }
        return held;
    }
    SendResult send_inputs(std::span<const KeyRecord> records) override {
        calls.push_back("send_inputs");
        sends.emplace_back(records.begin(), records.end());
        if (send_answer)
            return *send_answer;
        return {static_cast<std::uint32_t>(records.size()), 0};
    }
    Clock::time_point now() override { return Clock::time_point{} + ms(1'000'000) + elapsed; }
    void sleep_for(ms duration) override { elapsed += duration; }
};

} // namespace quilm::paste::testing
