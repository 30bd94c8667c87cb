#include "paste/paste.hpp"

#include <fstream>
#include <sstream>

#include "core/log.hpp"

namespace quilm::paste {

namespace {

std::uint32_t release_flags(VirtualKey vk) {
    switch (vk) {
    case kVkRControl:
    case kVkRMenu:
    case kVkLWin:
    case kVkRWin:
        return kKeyEventKeyUp | kKeyEventExtendedKey;
    default:
        return kKeyEventKeyUp;
    }
}

// Why the window in front must not get the chord, or nothing when it may.
std::optional<std::string_view> refuse_target(PasteBackend& backend) {
    auto window = backend.foreground_window();
    if (!window)
        return std::nullopt;
    std::uint32_t pid = backend.window_process_id(*window);
    std::uint32_t own_pid = backend.current_process_id();
    if (pid == 0)
        return std::nullopt;
    if (pid == own_pid)
        return kPasteTargetIsQuilm;

    // An elevated program may send input to any window; a failed test of our own
    // elevation counts as not elevated.
    auto own = backend.own_elevation();
    if (own && *own)
        return std::nullopt;

    auto target = backend.target_elevation(pid);
    if (target)
        return *target ? std::optional(kPasteBlocked) : std::nullopt;
    return target.error() == kErrorAccessDenied ? std::optional(kPasteBlocked) : std::nullopt;
}

// Polls until no modifier is down or the deadline has passed; the keys still down.
std::vector<VirtualKey> wait_for_modifiers(PasteBackend& backend) {
    auto deadline = backend.now() + kModifierWait;
    for (;;) {
        auto held = backend.held_modifier_keys(MODIFIER_KEYS);
        if (held.empty() || backend.now() >= deadline)
            return held;
        backend.sleep_for(kModifierPoll);
    }
}

} // namespace

std::vector<KeyRecord> modifier_release_inputs(std::span<const VirtualKey> held) {
    std::vector<KeyRecord> out;
    for (VirtualKey vk : held)
        if (vk != kVkLControl)
            out.push_back({vk, release_flags(vk)});
    return out;
}

std::vector<KeyRecord> paste_sequence(std::span<const VirtualKey> held) {
    std::vector<KeyRecord> records{{kVkLControl, 0}};
    for (const KeyRecord& release : modifier_release_inputs(held))
        records.push_back(release);
    records.push_back({kVkV, 0});
    records.push_back({kVkV, kKeyEventKeyUp});
    records.push_back({kVkLControl, kKeyEventKeyUp});
    return records;
}

PasteOutcome send_paste_keystrokes(PasteBackend& backend) {
    if (auto refusal = refuse_target(backend))
        return std::unexpected(std::string(*refusal));

    auto held = wait_for_modifiers(backend);
    auto records = paste_sequence(held);
    SendResult sent = backend.send_inputs(records);
    if (sent.inserted == records.size())
        return {};
    // What was inserted stays inserted: there is no safe way to take keystrokes back.
    core::log_warn(kPasteLogTarget, "[paste] SendInput inserted {}/{} events (error {})",
                   sent.inserted, records.size(), sent.error);
    return std::unexpected(std::string(kPasteBlocked));
}

PasteOutcome send_paste_keystrokes() {
    auto backend = make_platform_backend();
    return send_paste_keystrokes(*backend);
}

ElevationResult elevation_from_status_file(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::unexpected(kErrorAccessDenied);
    std::string line;
    while (std::getline(in, line)) {
        // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>"
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream fields(line.substr(4));
        long long real = -1;
        long long effective = -1;
        if (!(fields >> real >> effective))
            break;
        return effective == 0;
    }
    return std::unexpected(kErrorAccessDenied);
}

} // namespace quilm::paste
