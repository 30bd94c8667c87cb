#include "paste/paste.hpp"

#include <algorithm>
#include <cctype>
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

// Terminal emulators by their window class, in lower case. Their Ctrl+V reaches the
// program inside as a control character (bash reads it as quoted-insert).
constexpr std::string_view kCtrlShiftVTerminals[] = {
    "alacritty",  "deepin-terminal", "gnome-terminal",
    "guake",      "kitty",           "konsole",
    "lxterminal", "mate-terminal",   "qterminal",
    "roxterm",    "sakura",          "st-256color",
    "terminator", "terminology",     "tilda",
    "tilix",      "xfce4-terminal",  "org.wezfurlong.wezterm",
};
constexpr std::string_view kShiftInsertTerminals[] = {
    "aterm", "eterm", "rxvt", "urxvt", "uxterm", "xterm",
};

struct ChordKeys {
    std::vector<VirtualKey> modifiers; // pressed in this order, released in reverse
    VirtualKey key;
    std::uint32_t key_flags; // of the key's press; its release adds kKeyEventKeyUp
};

ChordKeys keys_of(PasteChord chord) {
    switch (chord) {
    case PasteChord::CtrlShiftV:
        return {{kVkLControl, kVkLShift}, kVkV, 0};
    case PasteChord::ShiftInsert:
        // Insert is the extended key beside Home, not the one on the keypad.
        return {{kVkLShift}, kVkInsert, kKeyEventExtendedKey};
    case PasteChord::CtrlV:
        break;
    }
    return {{kVkLControl}, kVkV, 0};
}

// Why the window in front must not get the chord, or nothing when it may.
std::optional<std::string_view> refuse_target(PasteBackend& backend, const Foreground& front) {
    if (front.none)
        return kPasteNoTarget;
    if (!front.window)
        return std::nullopt;
    std::uint32_t pid = backend.window_process_id(*front.window);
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

// Polls until no key other than a modifier is down or the deadline has passed.
void wait_for_other_keys(PasteBackend& backend) {
    auto deadline = backend.now() + kModifierWait;
    while (backend.other_keys_held() && backend.now() < deadline)
        backend.sleep_for(kModifierPoll);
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

PasteChord chord_for_window_class(std::string_view window_class) {
    std::string name(window_class);
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::ranges::find(kCtrlShiftVTerminals, name) != std::end(kCtrlShiftVTerminals))
        return PasteChord::CtrlShiftV;
    if (std::ranges::find(kShiftInsertTerminals, name) != std::end(kShiftInsertTerminals))
        return PasteChord::ShiftInsert;
    return PasteChord::CtrlV;
}

std::vector<KeyRecord> modifier_release_inputs(std::span<const VirtualKey> held, PasteChord chord) {
    ChordKeys keys = keys_of(chord);
    std::vector<KeyRecord> out;
    for (VirtualKey vk : held)
        if (std::ranges::find(keys.modifiers, vk) == keys.modifiers.end())
            out.push_back({vk, release_flags(vk)});
    return out;
}

std::vector<KeyRecord> paste_sequence(std::span<const VirtualKey> held, PasteChord chord) {
    ChordKeys keys = keys_of(chord);
    std::vector<KeyRecord> records;
    for (VirtualKey vk : keys.modifiers)
        records.push_back({vk, 0});
    for (const KeyRecord& release : modifier_release_inputs(held, chord))
        records.push_back(release);
    records.push_back({keys.key, keys.key_flags});
    records.push_back({keys.key, keys.key_flags | kKeyEventKeyUp});
    for (auto vk = keys.modifiers.rbegin(); vk != keys.modifiers.rend(); ++vk)
        records.push_back({*vk, kKeyEventKeyUp});
    return records;
}

PasteOutcome send_paste_keystrokes(PasteBackend& backend) {
    Foreground front = backend.foreground_window();
    if (auto refusal = refuse_target(backend, front))
        return std::unexpected(std::string(*refusal));

    PasteChord chord = front.window ? chord_for_window_class(backend.window_class(*front.window))
                                    : PasteChord::CtrlV;
    // The held modifiers are read last, just before the send, so one pressed while other
    // keys were waited for is released too.
    wait_for_other_keys(backend);
    auto held = wait_for_modifiers(backend);
    auto records = paste_sequence(held, chord);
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

std::uint32_t window_owner_pid(std::uint32_t server_pid,
                               std::optional<std::uint32_t> published_pid) {
    if (server_pid != 0)
        return server_pid;
    return published_pid.value_or(0);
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
