/*
 * Unit tests of the paste decision and its key sequence against FakeBackend, whose clock moves
 * only through sleep_for, so every wait can be checked exactly through elapsed and the poll
 * counters. The tests cover the order of the target checks (the window in front, its owner,
 * elevation), the waits for keys still held, the release records and the chord chosen for each
 * window class, a short insert count, parsing of a /proc status file and the choice of a window's
 * owner pid. LogCapture collects log lines for as long as it lives.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>

#include "core/log.hpp"
#include "paste/paste.hpp"
#include "tests/paste/fake_backend.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quilm::paste;
using quilm::paste::testing::FakeBackend;
using ms = std::chrono::milliseconds;

namespace quilm::paste {
// Lets gtest print KeyRecords in failure messages as {0xvk, flags}; it sits in quilm::paste so
// that argument-dependent lookup finds it.
void PrintTo(const KeyRecord& r, std::ostream* os) {
    *os << "{0x" << std::hex << r.vk << ", " << std::dec << r.flags << "}";
}
} // namespace quilm::paste

namespace {

// In every case below, flags 0 is a press and 2 a release; right Ctrl, right Alt, the Windows keys
// and Insert add 1, giving 3 on release.
const KeyRecord kCtrlDown{kVkLControl, 0};
const KeyRecord kVDown{kVkV, 0};
const KeyRecord kVUp{kVkV, 2};
const KeyRecord kCtrlUp{kVkLControl, 2};
// Plain Ctrl+V with nothing released: what every accepted paste into an ordinary window with no
// modifiers held sends.
const std::vector<KeyRecord> kPlainChord{kCtrlDown, kVDown, kVUp, kCtrlUp};

// Maps success to "ok" so that one string compares both kinds of outcome.
std::string outcome_text(const PasteOutcome& outcome) {
    return outcome ? "ok" : outcome.error();
}

// Installs the observer in its constructor and removes it in its destructor; the mutex makes the
// struct immovable, which keeps the captured this valid.
struct LogCapture {
    struct Line {
        quilm::core::Level level;
        std::string target;
        std::string message;
    };
    std::mutex mutex;
    std::vector<Line> lines;
    LogCapture() {
        quilm::core::set_log_observer(
            [this](quilm::core::Level level, std::string_view target, std::string_view message) {
                std::lock_guard lock(mutex);
                lines.push_back({level, std::string(target), std::string(message)});
            });
    }
    ~LogCapture() { quilm::core::set_log_observer(nullptr); }
};

} // namespace

TEST(PasteTarget, ChecksDecideInTheirOrder) {
    struct Case {
        const char* name;
        std::optional<WindowHandle> window;
        std::uint32_t window_pid;
        ElevationResult own;
        ElevationResult target;
        std::string outcome;
        bool target_tested;
    };
    const std::uint32_t own_pid = 1000;
    // The table follows the checks in order: no window or pid 0 pastes without an elevation test;
    // our own pid is refused whatever the elevation; an elevated program skips the target test;
    // otherwise the target is tested, with a failed own test counting as unelevated, error 5 from
    // the target test blocking and error 87 letting the paste through.
    const Case cases[] = {
        {"no window in front", std::nullopt, 4321, false, true, "ok", false},
        {"window pid reads 0", 0x10, 0, false, true, "ok", false},
        {"our own window", 0x10, own_pid, false, true, "paste-target-is-quilm", false},
        {"our own window while elevated", 0x10, own_pid, true, false, "paste-target-is-quilm",
         false},
        {"elevated program, elevated target", 0x10, 4321, true, true, "ok", false},
        {"unelevated program, elevated target", 0x10, 4321, false, true, "paste-blocked", true},
        {"unelevated program, unelevated target", 0x10, 4321, false, false, "ok", true},
        {"own test failed, elevated target", 0x10, 4321, std::unexpected(5u), true, "paste-blocked",
         true},
        {"own test failed, unelevated target", 0x10, 4321, std::unexpected(1314u), false, "ok",
         true},
        {"target access denied", 0x10, 4321, false, std::unexpected(5u), "paste-blocked", true},
        {"target gone (invalid parameter)", 0x10, 4321, false, std::unexpected(87u), "ok", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.window = c.window;
        backend.window_pid = c.window_pid;
        backend.own_pid = own_pid;
        backend.own = c.own;
        backend.target = c.target;

        auto outcome = send_paste_keystrokes(backend);

        EXPECT_EQ(outcome_text(outcome), c.outcome);
        // The target test is seen in the call log as the elevation query for the window's pid,
        // 4321.
        bool tested = std::find(backend.calls.begin(), backend.calls.end(),
                                "target_elevation 4321") != backend.calls.end();
        EXPECT_EQ(tested, c.target_tested);
        if (c.outcome == "ok") {
            ASSERT_EQ(backend.sends.size(), 1u);
            EXPECT_EQ(backend.sends[0], kPlainChord);
        } else {
            // A refused target: nothing typed and no wait.
            EXPECT_TRUE(backend.sends.empty());
            // No poll at all shows that a refusal is decided before any wait for held modifiers.
            EXPECT_EQ(backend.polls, 0);
        }
    }
}

// Even with Alt held forever, nothing is waited for, logged or sent, and the call log stops after
// three queries: ownership is decided before elevation and before any poll.
TEST(PasteTarget, OwnWindowIsRefusedWithoutWaitingForAHeldModifier) {
    FakeBackend backend;
    backend.window_pid = backend.own_pid;
    backend.held_for[kVkLMenu] = FakeBackend::kForever;
    LogCapture log;

    EXPECT_EQ(outcome_text(send_paste_keystrokes(backend)), "paste-target-is-quilm");
    EXPECT_EQ(backend.elapsed, ms(0));
    EXPECT_TRUE(backend.sends.empty());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"foreground_window", "window_process_id",
                                                       "current_process_id"}));
}

// The bare desktop in front: the window manager names no active window and keeps the
// focus where typed keys reach no application, so the text stays on the clipboard.
TEST(PasteTarget, NoWindowAtAllInFrontIsNoTargetAndTypesNothing) {
    FakeBackend backend;
    backend.window = std::nullopt;
    // Unlike a window that merely reads as nullopt (see NoWindowInFrontGetsCtrlV), none_in_front
    // refuses the paste at once, even with keys held forever, after only foreground_window.
    backend.none_in_front = true;
    backend.held_for[kVkLMenu] = FakeBackend::kForever;
    backend.other_key_held_for = FakeBackend::kForever;
    LogCapture log;

    EXPECT_EQ(outcome_text(send_paste_keystrokes(backend)), "paste-no-target");
    EXPECT_EQ(backend.elapsed, ms(0));
    EXPECT_TRUE(backend.sends.empty());
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"foreground_window"}));
}

// Modifiers held forever are waited for up to the 600 ms deadline and then released right after
// Ctrl goes down and before V. The releases come in a fixed order (left Shift, right Shift, right
// Ctrl, left Alt, right Alt, left Windows, right Windows) whatever order they were held in, and
// left Ctrl is never released because the chord holds it.
TEST(PasteModifiers, HeldKeysAreReleasedAfterTheDeadlineInTableOrder) {
    struct Case {
        const char* name;
        std::vector<VirtualKey> held;
        std::vector<KeyRecord> sequence;
        ms waited;
    };
    const Case cases[] = {
        {"nothing held", {}, kPlainChord, ms(0)},
        {"left Alt", {kVkLMenu}, {kCtrlDown, {kVkLMenu, 2}, kVDown, kVUp, kCtrlUp}, ms(600)},
        {"left and right Ctrl",
         {kVkLControl, kVkRControl},
         {kCtrlDown, {kVkRControl, 3}, kVDown, kVUp, kCtrlUp},
         ms(600)},
        {"left Windows key and right Alt",
         {kVkLWin, kVkRMenu},
         {kCtrlDown, {kVkRMenu, 3}, {kVkLWin, 3}, kVDown, kVUp, kCtrlUp},
         ms(600)},
        {"every modifier",
         {kVkRWin, kVkLWin, kVkRMenu, kVkLMenu, kVkRControl, kVkLControl, kVkRShift, kVkLShift},
         {kCtrlDown,
          {kVkLShift, 2},
          {kVkRShift, 2},
          {kVkRControl, 3},
          {kVkLMenu, 2},
          {kVkRMenu, 3},
          {kVkLWin, 3},
          {kVkRWin, 3},
          kVDown,
          kVUp,
          kCtrlUp},
         ms(600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        for (VirtualKey vk : c.held)
            backend.held_for[vk] = FakeBackend::kForever;

        EXPECT_TRUE(send_paste_keystrokes(backend));

        ASSERT_EQ(backend.sends.size(), 1u) << "one call with the whole sequence";
        EXPECT_EQ(backend.sends[0], c.sequence);
        EXPECT_EQ(backend.elapsed, c.waited);
        // The first poll is at once, then one every 10 ms up to the one at 600 ms.
        EXPECT_EQ(backend.polls, c.held.empty() ? 1 : 61);
    }
}

// held_for is compared with elapsed < held_for, so at the 200 ms poll neither key counts as held:
// at 190 ms both were still down (190 < 195, 190 < 200). The wait ends after 200 / 10 + 1 = 21
// polls and sends the plain chord.
TEST(PasteModifiers, KeysLetGoAfter200msGoAtTheNextPoll) {
    FakeBackend backend;
    backend.held_for[kVkLShift] = ms(195);
    backend.held_for[kVkRMenu] = ms(200);

    EXPECT_TRUE(send_paste_keystrokes(backend));

    EXPECT_EQ(backend.elapsed, ms(200));
    EXPECT_EQ(backend.polls, 21);
    ASSERT_EQ(backend.sends.size(), 1u);
    EXPECT_EQ(backend.sends[0], kPlainChord);
}

// Another key still down (the shortcut's, whose grab would take the keys) is waited for
// first, as long as the modifiers are; the held modifiers are read after it, so one pressed
// during that wait is released too and the target gets Ctrl+V, not Ctrl+Alt+V.
TEST(PasteModifiers, ModifiersAreReadAfterTheWaitForOtherKeys) {
    struct Case {
        const char* name;
        ms other_key_held_for;
        ms alt_pressed_at;
        ms alt_held_for;
        std::vector<KeyRecord> sequence;
        ms waited;
        int other_polls;
    };
    // First case: the other key holds the first wait for 200 ms (21 polls). Alt, down since 100
    // ms, is read only then, and a fresh 600 ms modifier wait gives 800 ms before Alt is released.
    // With the other key held forever, its wait gives up at 600 ms and the paste goes ahead.
    const Case cases[] = {
        {"Alt pressed while another key is down, held on",
         ms(200),
         ms(100),
         FakeBackend::kForever,
         {kCtrlDown, {kVkLMenu, 2}, kVDown, kVUp, kCtrlUp},
         ms(800),
         21},
        {"Alt let go before the other key", ms(200), ms(0), ms(150), kPlainChord, ms(200), 21},
        {"another key held throughout", FakeBackend::kForever, ms(0), ms(0), kPlainChord, ms(600),
         61},
        {"no other key", ms(0), ms(0), ms(0), kPlainChord, ms(0), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.other_key_held_for = c.other_key_held_for;
        backend.pressed_at[kVkLMenu] = c.alt_pressed_at;
        backend.held_for[kVkLMenu] = c.alt_held_for;

        EXPECT_TRUE(send_paste_keystrokes(backend));

        ASSERT_EQ(backend.sends.size(), 1u);
        EXPECT_EQ(backend.sends[0], c.sequence);
        EXPECT_EQ(backend.elapsed, c.waited);
        EXPECT_EQ(backend.other_polls, c.other_polls);
    }
}

// modifier_release_inputs drops left Ctrl and turns an empty span into no records, so
// paste_sequence with only left Ctrl held is exactly the plain chord.
TEST(PasteModifiers, ReleaseRecordsLeaveLeftCtrlOut) {
    const VirtualKey held[] = {kVkLShift, kVkLControl, kVkRWin};
    EXPECT_EQ(modifier_release_inputs(held),
              (std::vector<KeyRecord>{{kVkLShift, 2}, {kVkRWin, 3}}));
    EXPECT_TRUE(modifier_release_inputs(std::span<const VirtualKey>{}).empty());
    const VirtualKey only_ctrl[] = {kVkLControl};
    EXPECT_EQ(paste_sequence(only_ctrl), kPlainChord);
}

TEST(PasteChords, TerminalsGetTheChordThatPastesInThem) {
    const KeyRecord shift_down{kVkLShift, 0};
    const KeyRecord shift_up{kVkLShift, 2};
    const KeyRecord insert_down{kVkInsert, 1};
    const KeyRecord insert_up{kVkInsert, 3};
    struct Case {
        const char* wm_class;
        std::vector<VirtualKey> held;
        std::vector<KeyRecord> sequence;
    };
    // Classes are matched without regard to case (XFCE4-TERMINAL), but not by substring:
    // "Xterminal-helper" gets Ctrl+V. An empty class also gets Ctrl+V. Terminal classes get
    // Ctrl+Shift+V; XTerm and URxvt get Shift+Insert.
    const Case cases[] = {
        {"Gedit", {}, kPlainChord},
        {"", {}, kPlainChord},
        {"Xterminal-helper", {}, kPlainChord},
        {"Sakura", {}, {kCtrlDown, shift_down, kVDown, kVUp, shift_up, kCtrlUp}},
        {"Gnome-terminal", {}, {kCtrlDown, shift_down, kVDown, kVUp, shift_up, kCtrlUp}},
        {"XFCE4-TERMINAL", {}, {kCtrlDown, shift_down, kVDown, kVUp, shift_up, kCtrlUp}},
        // The chord's own modifiers are held by the chord, every other one is let go.
        {"Tilix",
         {kVkLShift, kVkLControl, kVkLMenu},
         {kCtrlDown, shift_down, {kVkLMenu, 2}, kVDown, kVUp, shift_up, kCtrlUp}},
        {"XTerm", {}, {shift_down, insert_down, insert_up, shift_up}},
        {"URxvt", {}, {shift_down, insert_down, insert_up, shift_up}},
        // A held Ctrl would make Ctrl+Shift+Insert of it.
        {"XTerm",
         {kVkLShift, kVkLControl},
         {shift_down, {kVkLControl, 2}, insert_down, insert_up, shift_up}},
    };
    // In the held cases, a modifier that is part of the chord stays down and is pressed by the
    // chord; any other is released after the chord's own presses and before the final key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wm_class);
        FakeBackend backend;
        backend.wm_class = c.wm_class;
        for (VirtualKey vk : c.held)
            backend.held_for[vk] = FakeBackend::kForever;

        EXPECT_TRUE(send_paste_keystrokes(backend));

        ASSERT_EQ(backend.sends.size(), 1u);
        EXPECT_EQ(backend.sends[0], c.sequence);
    }
}

// With no window, window_class is never asked, so the wm_class of XTerm has no effect and Ctrl+V
// goes out.
TEST(PasteChords, NoWindowInFrontGetsCtrlV) {
    FakeBackend backend;
    backend.window = std::nullopt;
    backend.wm_class = "XTerm";

    EXPECT_TRUE(send_paste_keystrokes(backend));

    ASSERT_EQ(backend.sends.size(), 1u);
    EXPECT_EQ(backend.sends[0], kPlainChord);
    EXPECT_EQ(std::ranges::count(backend.calls, "window_class"), 0);
}

TEST(PasteSend, ShortCountWarnsAndAnswersBlocked) {
    struct Case {
        SendResult answer;
        const char* line;
    };
    // SendResult holds the inserted count and an error; any count short of the 4 records,
    // including 3 of 4, logs one warning naming both and answers "paste-blocked".
    for (Case c : {Case{{0, 5}, "[paste] SendInput inserted 0/4 events (error 5)"},
                   Case{{3, 87}, "[paste] SendInput inserted 3/4 events (error 87)"}}) {
        SCOPED_TRACE(c.line);
        FakeBackend backend;
        backend.send_answer = c.answer;
        LogCapture log;

        EXPECT_EQ(outcome_text(send_paste_keystrokes(backend)), "paste-blocked");

        ASSERT_EQ(backend.sends.size(), 1u) << "nothing is sent to undo the inserted records";
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, quilm::core::Level::Warn);
        EXPECT_EQ(log.lines[0].target, "quilm_desktop_lib::paste::windows");
        EXPECT_EQ(log.lines[0].message, c.line);
    }
}

TEST(PasteElevation, ProcStatusOwnerDecides) {
    quilm::test::TempDir dir{"paste"};
    struct Case {
        const char* name;
        std::optional<std::string> status; // no file when unset
        ElevationResult expected;
    };
    // The second field of the Uid line decides: 1000 then 0 counts as elevated, 0 then 1000 does
    // not. A missing or garbled line and an unreadable file all give error 5.
    const Case cases[] = {
        {"root", "Name:\tsu\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", true},
        {"user", "Name:\tgedit\nUid:\t1000\t1000\t1000\t1000\n", false},
        {"setuid root", "Uid:\t1000\t0\t0\t0\n", true},
        {"root that dropped to a user", "Uid:\t0\t1000\t1000\t1000\n", false},
        {"no Uid line", "Name:\tx\n", std::unexpected(5u)},
        {"garbled Uid line", "Uid:\tabc\n", std::unexpected(5u)},
        {"unreadable", std::nullopt, std::unexpected(5u)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, so the case that writes no file finds none left by an
        // earlier case.
        std::filesystem::path file = dir.path / ("status" + std::to_string(n++));
        if (c.status)
            std::ofstream(file) << *c.status;
        EXPECT_EQ(elevation_from_status_file(file.string()), c.expected);
    }
}

// The pid the server knows for the window's client wins over the one the window
// publishes: a sandboxed application publishes its id inside the sandbox (often 2, on the
// host a kernel thread of root's), and any client can publish any number.
TEST(PasteTarget, OwnerIsTheServersClientPidThenThePublishedOne) {
    struct Case {
        const char* name;
        std::uint32_t server_pid;
        std::optional<std::uint32_t> published;
        std::uint32_t expected;
    };
    // A nonzero pid from the server wins over any published one; only when it is 0 is the
    // published pid used, and with neither the answer is 0.
    const Case cases[] = {
        {"sandboxed application", 4242, 2u, 4242},
        {"window that names another process", 4242, 7000u, 4242},
        {"window without _NET_WM_PID", 4242, std::nullopt, 4242},
        {"client the server cannot name (TCP)", 0, 2u, 2},
        {"nothing known", 0, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window_owner_pid(c.server_pid, c.published), c.expected);
    }
}
