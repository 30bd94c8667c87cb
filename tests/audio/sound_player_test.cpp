/*
 * Tests parse_wav on the program's own sound files and on hand-built WAV bytes, then tests
 * SoundPlayer against a fake sound server. Server is the state the test and the player's threads
 * share under one mutex. The opener lambda and FakeStream append each open, write, flush and drain
 * outcome to its log, and both block on its condition variable, so a test can hold an open or a
 * drain and make a second play arrive at an exact point. Each play's callback fulfils a promise,
 * and the test waits on its future with a 10 s bound before it compares the log.
 */
#include "audio/sound_player.hpp"
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

namespace quilm::audio {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string rather
// than an error here.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Encodes the low `bytes` bytes of v least significant first, the byte order of WAV header fields:
// le(0x1234, 2) is "\x34\x12".
std::string le(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(v >> (8 * i) & 0xff);
    return out;
}

// A WAV file: "fmt " with the tag, channels, rate and bits given, then `tail` (the chunks
// after it).
std::string wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                const std::string& tail) {
    // Bytes per frame: 1 channel of 16 bits gives 2, so the byte rate written next is 8000 * 2 =
    // 16000 for an 8000 Hz sound.
    const std::uint32_t align = channels * bits / 8u;
    // The "fmt " body is always 16 bytes, the plain PCM layout, whatever tag is passed.
    std::string fmt = "fmt " + le(16, 4) + le(tag, 2) + le(channels, 2) + le(rate, 4) +
                      le(rate * align, 4) + le(align, 2) + le(bits, 2);
    std::string body = "WAVE" + fmt + tail;
    // The RIFF size counts everything after its own field, "WAVE" plus the chunks, but not the
    // leading 8 bytes.
    return "RIFF" + le(static_cast<std::uint32_t>(body.size()), 4) + body;
}

// No pad byte is added, so an odd-sized `samples` would leave the chunk list unaligned.
std::string data_chunk(const std::string& samples) {
    return "data" + le(static_cast<std::uint32_t>(samples.size()), 4) + samples;
}

// Reads the shipped sounds from the source tree; frames holds bytes, so its size is the frame
// count times frame_bytes().
TEST(ParseWav, TheProgramsSoundsHaveTheirFormats) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t bits;
        std::size_t frames;
    };
    // Expected format and frame count of each shipped file; replacing a sound file means updating
    // its row.
    for (const Case& c : {Case{"start", 1, 44100, 16, 15876}, Case{"stop", 1, 44100, 16, 7275},
                          Case{"paste", 2, 48000, 24, 35052}}) {
        SCOPED_TRACE(c.name);
        auto sound = parse_wav(file_bytes(std::string(QUILM_SOURCE_DIR) +
                                          "/frontend/public/sounds/" + c.name + ".wav"));
        ASSERT_TRUE(sound) << sound.error();
        EXPECT_EQ(sound->channels, c.channels);
        EXPECT_EQ(sound->rate, c.rate);
        EXPECT_EQ(sound->bits, c.bits);
        EXPECT_EQ(sound->frames.size(), c.frames * sound->frame_bytes());
    }
}

TEST(ParseWav, SkipsOtherChunksAndRefusesWhatItCannotPlay) {
    // Eight bytes, four frames of one 16-bit channel.
    const std::string four_frames(8, '\x11');
    // An odd-sized chunk is followed by a pad byte.
    auto with_list = parse_wav(
        wav(1, 1, 8000, 16, "LIST" + le(3, 4) + std::string("abc\0", 4) + data_chunk(four_frames)));
    // Passing shows the 3-byte LIST chunk and its pad byte are skipped before "data" is found.
    ASSERT_TRUE(with_list) << with_list.error();
    EXPECT_EQ(with_list->frames, four_frames);

    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    // Each error text is compared exactly, so rewording a message in parse_wav breaks its case.
    for (const Case& c : {
             Case{"not RIFF", "RIFX" + std::string(40, '\0'), "not a RIFF/WAVE file"},
             Case{"float samples", wav(3, 1, 8000, 16, data_chunk(four_frames)),
                  "format tag 3 is not PCM"},
             Case{"8 bits", wav(1, 1, 8000, 8, data_chunk(four_frames)),
                  "1 channels of 8 bits at 8000 Hz"},
             Case{"no samples", wav(1, 1, 8000, 16, ""), "no \"data\" chunk"},
             Case{"a chunk past the end", wav(1, 1, 8000, 16, "data" + le(100, 4) + "ab"),
                  "the \"data\" chunk runs past the end"},
         }) {
        // Labels any failure in this iteration with the case's description.
        SCOPED_TRACE(c.what);
        auto sound = parse_wav(c.bytes);
        ASSERT_FALSE(sound);
        EXPECT_EQ(sound.error(), c.error);
    }
}

// The streams the player opened, what each was written, flushed and drained, in order. A
// drain can be held until the test lets it end, so a play can come while a sound plays.
struct Server {
    // Guards every field below; the test, the opener and the streams lock it before reading or
    // changing any of them.
    std::mutex mutex;
    // Notified on each change a waiter checks: draining, opening, the release of a hold, and
    // wake().
    std::condition_variable changed;
    std::vector<std::string> log;
    bool hold_drains = false;
    bool draining = false;
    bool refuse_open = false;
    // -1 never blocks; 0 blocks every open; 1 lets exactly one open through and counts back to 0.
    int opens_allowed = -1; // when not negative, opens wait until the test allows one more
    // Compared with the sound's frames, so only opens of that one sound wait, while other sounds
    // open freely.
    std::string held_open;  // the opens of a sound with these frames wait until it is cleared
    bool opening = false;

    // Locks because writes and flushes arrive on the player's thread while the test may read the
    // log.
    void note(std::string what) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(what));
    }
};

// Writes and flushes are logged and always succeed; only drain can block, which is where a test
// holds a sound "playing".
class FakeStream : public SoundStream {
public:
    explicit FakeStream(Server& server) : server_(server) {}
    std::expected<void, std::string> write(std::string_view bytes) override {
        server_.note("write " + std::string(bytes));
        return {};
    }
    std::expected<void, std::string> flush() override {
        server_.note("flush");
        return {};
    }
    // Sets draining and notifies so a test waiting for the sound to be playing wakes, then waits
    // until drains are released or interrupted() turns true; it returns true, logged as "drained",
    // only when not interrupted. The predicate is rechecked only on a notify, which is why wake()
    // notifies.
    std::expected<bool, std::string> drain(const std::function<bool()>& interrupted) override {
        std::unique_lock lock(server_.mutex);
        server_.draining = true;
        server_.changed.notify_all();
        server_.changed.wait(lock, [&] { return !server_.hold_drains || interrupted(); });
        server_.draining = false;
        const bool heard = !interrupted();
        server_.log.push_back(heard ? "drained" : "interrupted");
        return heard;
    }
    // Locking before notifying means a drain that has checked its predicate but not yet slept
    // cannot miss this wake.
    void wake() override {
        std::lock_guard lock(server_.mutex);
        server_.changed.notify_all();
    }

private:
    Server& server_;
};

// The lambda captures server by reference, so each test declares the Server before the player,
// which is then destroyed first. The refusal is checked after the wait, so a refused open still
// uses up an allowed open and logs nothing.
OpenSoundStream opener(Server& server) {
    return [&server](
               const PcmSound& sound) -> std::expected<std::unique_ptr<SoundStream>, std::string> {
        std::unique_lock lock(server.mutex);
        server.opening = true;
        server.changed.notify_all();
        server.changed.wait(
            lock, [&] { return server.opens_allowed != 0 && server.held_open != sound.frames; });
        if (server.opens_allowed > 0)
            --server.opens_allowed;
        server.opening = false;
        if (server.refuse_open)
            return std::unexpected("No sound server available");
        server.log.push_back("open");
        return std::make_unique<FakeStream>(server);
    };
}

// Frames of one 16-bit channel.
std::shared_ptr<const PcmSound> sound_of(std::string frames) {
    auto s = std::make_shared<PcmSound>();
    s->rate = 8;
    s->channels = 1;
    s->bits = 16;
    s->frames = std::move(frames);
    return s;
}

using Outcome = std::expected<void, std::string>;

// Bounds the wait so a play that is never answered is reported as a failure with this message.
Outcome wait_for(std::future<Outcome>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the play was not answered within 10 s";
    return f.get();
}

// A normal end logs no flush: just one open, one write of all frames, then "drained".
TEST(SoundPlayer, WritesTheWholeSoundThenAnswersOnceItWasHeard) {
    Server server;
    SoundPlayer player(opener(server));
    std::promise<Outcome> done;
    auto answered = done.get_future();
    player.play("stop", sound_of("aabbcc"), [&done](Outcome o) { done.set_value(std::move(o)); });
    EXPECT_TRUE(wait_for(answered));
    EXPECT_EQ(server.log, (std::vector<std::string>{"open", "write aabbcc", "drained"}));
}

// Drains are held, so the first sound stays playing until the test releases it.
TEST(SoundPlayer, APlayDuringTheSoundStartsItOverAndBothAnswerAtTheEnd) {
    Server server;
    server.hold_drains = true;
    SoundPlayer player(opener(server));

    std::promise<Outcome> first, second;
    auto first_answered = first.get_future();
    auto second_answered = second.get_future();
    player.play("start", sound_of("aabb"), [&](Outcome o) { first.set_value(std::move(o)); });
    {
        std::unique_lock lock(server.mutex);
        ASSERT_TRUE(server.changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return server.draining;
        })) << "the first sound never played";
    }
    // Arrives while the first drain is held; the player must interrupt it and start the sound
    // over.
    player.play("start", sound_of("aabb"), [&](Outcome o) { second.set_value(std::move(o)); });
    {
        std::unique_lock lock(server.mutex);
        // Six entries means open, write, interrupted, flush, open, write; draining means the
        // restarted sound is now playing.
        ASSERT_TRUE(server.changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return server.log.size() == 6 && server.draining;
        })) << "the sound did not start over";
        // The first play must stay unanswered: both answers wait for the restarted sound's end.
        EXPECT_EQ(first_answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the first play was answered before the restarted sound ended";
        server.hold_drains = false;
        server.changed.notify_all();
    }

    EXPECT_TRUE(wait_for(first_answered));
    EXPECT_TRUE(wait_for(second_answered));
    // The rest of the first play is dropped, and the sound starts over.
    EXPECT_EQ(server.log, (std::vector<std::string>{"open", "write aabb", "interrupted", "flush",
                                                    "open", "write aabb", "drained"}));
}

// The refused open logs nothing, so the log ends up holding only the second play's entries.
TEST(SoundPlayer, AFailureAnswersThePlayAndTheNextPlayWorks) {
    Server server;
    server.refuse_open = true;
    SoundPlayer player(opener(server));
    std::promise<Outcome> failed, played;
    auto failed_answer = failed.get_future();
    auto played_answer = played.get_future();
    player.play("paste", sound_of("aa"), [&](Outcome o) { failed.set_value(std::move(o)); });
    auto outcome = wait_for(failed_answer);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "No sound server available");

    {
        // Locked because the opener reads refuse_open on the player's thread.
        std::lock_guard lock(server.mutex);
        server.refuse_open = false;
    }
    player.play("paste", sound_of("aa"), [&](Outcome o) { played.set_value(std::move(o)); });
    EXPECT_TRUE(wait_for(played_answer));
    EXPECT_EQ(server.log, (std::vector<std::string>{"open", "write aa", "drained"}));
}

// A play that comes while an earlier play of the sound is failing is answered by its own
// play, not by the earlier one's failure.
TEST(SoundPlayer, EachPlayIsAnsweredWithItsOwnOutcome) {
    Server server;
    server.refuse_open = true;
    // No open proceeds until allow_one_open lets exactly one through.
    server.opens_allowed = 0;
    SoundPlayer player(opener(server));
    std::promise<Outcome> failing, later;
    auto failing_answer = failing.get_future();
    auto later_answer = later.get_future();
    auto allow_one_open = [&](bool refuse) {
        std::lock_guard lock(server.mutex);
        server.refuse_open = refuse;
        server.opens_allowed = 1;
        server.changed.notify_all();
    };
    // Blocks inside the opener; the test waits on the opening flag before sending the second play.
    player.play("start", sound_of("aa"), [&](Outcome o) { failing.set_value(std::move(o)); });
    {
        std::unique_lock lock(server.mutex);
        ASSERT_TRUE(server.changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return server.opening;
        })) << "the first play never opened a stream";
    }
    // Queued while the first play is still opening.
    player.play("start", sound_of("bb"), [&](Outcome o) { later.set_value(std::move(o)); });
    // The single allowed open is refused, so only the first play fails.
    allow_one_open(true);
    auto first = wait_for(failing_answer);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "No sound server available");
    // The second play must still be pending: it has not opened yet, so the first play's failure is
    // not its answer.
    EXPECT_EQ(later_answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the later play was answered with the earlier play's failure";
    allow_one_open(false);
    EXPECT_TRUE(wait_for(later_answer));
    // "aa" was never written, and the refused open left no entry.
    EXPECT_EQ(server.log, (std::vector<std::string>{"open", "write bb", "drained"}));
}

// The stop sound asked for first, the paste sound right after: however late the stop's
// stream opens, the paste sound is handed to the server only after the stop sound; and an
// earlier sound that fails to open holds no later one back.
TEST(SoundPlayer, SoundsStartInTheOrderTheyWereAskedFor) {
    for (const bool stop_fails : {false, true}) {
        SCOPED_TRACE(stop_fails ? "the stop sound fails" : "the stop sound plays");
        Server server;
        // Holds only the stop sound's opens; the paste sound's opens pass at once.
        server.held_open = "ss";
        server.refuse_open = false;
        SoundPlayer player(opener(server));
        std::promise<Outcome> stop, paste;
        auto stop_answer = stop.get_future();
        auto paste_answer = paste.get_future();
        player.play("stop", sound_of("ss"), [&](Outcome o) { stop.set_value(std::move(o)); });
        {
            std::unique_lock lock(server.mutex);
            ASSERT_TRUE(server.changed.wait_for(lock, std::chrono::seconds(10), [&] {
                return server.opening;
            })) << "the stop sound never opened a stream";
        }
        player.play("paste", sound_of("pp"), [&](Outcome o) { paste.set_value(std::move(o)); });
        {
            std::unique_lock lock(server.mutex);
            ASSERT_TRUE(server.changed.wait_for(lock, std::chrono::seconds(10), [&] {
                // One "open" entry is the paste sound's stream, opened while the stop's open is
                // still held.
                return server.log.size() == 1;
            })) << "the paste sound's stream never opened";
        }
        // The paste sound, though open, must not play before the stop sound has started.
        EXPECT_EQ(paste_answer.wait_for(std::chrono::milliseconds(300)),
                  std::future_status::timeout)
            << "the paste sound played before the stop sound started";
        {
            std::lock_guard lock(server.mutex);
            EXPECT_EQ(server.log, std::vector<std::string>{"open"});
            server.refuse_open = stop_fails;
            // Releases the stop's open, which then succeeds or is refused depending on the loop's
            // case.
            server.held_open.clear();
            server.changed.notify_all();
        }
        EXPECT_EQ(static_cast<bool>(wait_for(stop_answer)), !stop_fails);
        EXPECT_TRUE(wait_for(paste_answer));
        std::lock_guard lock(server.mutex);
        // The index of the first matching entry, or the log's size if there is none.
        auto at = [&](const std::string& what) {
            return std::find(server.log.begin(), server.log.end(), what) - server.log.begin();
        };
        if (stop_fails)
            EXPECT_EQ(server.log, (std::vector<std::string>{"open", "write pp", "drained"}));
        else
            EXPECT_LT(at("write ss"), at("write pp"));
    }
}

// A sound whose predecessor never starts plays after the order's deadline, and the log
// says what it waited for.
TEST(SoundPlayer, ASoundThatGaveUpWaitingForAnEarlierOneSaysSo) {
    std::mutex mutex;
    std::vector<std::string> warnings;
    // Keeps only Warn lines; the lambda captures locals, so it is removed before they go out of
    // scope.
    core::set_log_observer([&](core::Level level, std::string_view, std::string_view message) {
        std::lock_guard lock(mutex);
        if (level == core::Level::Warn)
            warnings.emplace_back(message);
    });
    Server server;
    // Never cleared while the player works, so the stop sound never starts and the paste sound
    // must give up waiting for it.
    server.held_open = "ss";
    {
        SoundPlayer player(opener(server));
        std::promise<Outcome> paste;
        auto paste_answer = paste.get_future();
        player.play("stop", sound_of("ss"), [](Outcome) {});
        {
            std::unique_lock lock(server.mutex);
            ASSERT_TRUE(server.changed.wait_for(lock, std::chrono::seconds(10), [&] {
                return server.opening;
            })) << "the stop sound never opened a stream";
        }
        player.play("paste", sound_of("pp"), [&](Outcome o) { paste.set_value(std::move(o)); });
        // The paste sound must be answered even though the stop sound is still stuck opening.
        EXPECT_TRUE(wait_for(paste_answer));
        std::lock_guard lock(server.mutex);
        // Releases the stop sound's open, which otherwise waits forever, before the player goes
        // out of scope.
        server.held_open.clear();
        server.changed.notify_all();
    }
    core::set_log_observer(nullptr);
    EXPECT_EQ(warnings,
              std::vector<std::string>{"[sound] paste waited 1000 ms for the sounds asked "
                                       "before it (stop) to start; playing it now"});
}

} // namespace
} // namespace quilm::audio
