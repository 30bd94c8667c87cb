/*
 * Tests LiveStream against a fake child process. Harness gives LiveStream two callbacks: a start
 * callback that records the arguments and wires up a channel whose sender the test keeps as feed,
 * and an event callback that stores each event under a mutex. Lines sent through feed reach
 * LiveStream through FakeLines, and stopping ends them through FakeHandle. The tests check chunk
 * events and the text that stop returns, the order of start failures, that an earlier child's
 * reader cannot feed a later stream, and how output_lines turns raw reads into lines.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "core/channel.hpp"
#include "tests/support/temp_dir.hpp"
#include "whisper_stream/live_stream.hpp"

using namespace quilm;
using namespace quilm::whisper_stream;
namespace fs = std::filesystem;

namespace {

// A child whose output lines the test writes; terminating it ends its output.
struct FakeChild {
    core::Sender<std::optional<std::string>> tx;
    core::Receiver<std::optional<std::string>> rx;
    int terminated = 0;
};

class FakeLines : public LineSource {
public:
    explicit FakeLines(core::Receiver<std::optional<std::string>> rx) : rx_(std::move(rx)) {}
    // Maps what the channel yields to a status: a closed channel or an empty optional ends the
    // output, the single byte "\xff" stands for a line that could not be read, and any other text
    // is returned as a line.
    Status read_line(std::string& line) override {
        auto v = rx_.recv();
        if (!v || !*v)
            return Status::End;
        if (**v == "\xff")
            return Status::Invalid;
        line = **v;
        return Status::Line;
    }

private:
    core::Receiver<std::optional<std::string>> rx_;
};

class FakeHandle : public StreamChild {
public:
    FakeHandle(core::Sender<std::optional<std::string>> tx, int& count, bool end_output)
        : tx_(tx), count_(count), end_output_(end_output) {}
    // Counts each call in the harness's terminated; when end_output_ is set it also sends an empty
    // optional, which FakeLines reads as End, so this child's reader stops.
    void terminate_and_wait() override {
        ++count_;
        if (end_output_)
            tx_.send(std::nullopt);
    }

private:
    core::Sender<std::optional<std::string>> tx_;
    // Refers to Harness::terminated, which is declared before stream and so outlives the handle
    // that stream owns.
    int& count_;
    bool end_output_;
};

struct Harness {
    test::TempDir dir{"stream"};
    StreamPaths paths{dir.path / "whisper-stream", dir.path / "model.bin"};
    std::vector<std::string> seen_args;
    // Holds the sender of the most recently started child and is replaced on each start, so a test
    // that needs an earlier child's sender must copy it first.
    std::optional<core::Sender<std::optional<std::string>>> feed;
    int terminated = 0;
    bool end_output_on_terminate = true;
    // A non-empty value makes the start callback fail with this text instead of starting a child.
    std::string fail_start;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> events; // event, payload

    // Declared after every field its callbacks use, so those fields are built before it and
    // destroyed after it.
    LiveStream stream{
        [this](const fs::path&,
               const std::vector<std::string>& args) -> std::expected<StartedStream, std::string> {
            if (!fail_start.empty())
                return std::unexpected(fail_start);
            seen_args = args;
            auto [tx, rx] = core::make_channel<std::optional<std::string>>();
            feed = tx;
            StartedStream s;
            s.child = std::make_unique<FakeHandle>(tx, terminated, end_output_on_terminate);
            s.output = std::make_unique<FakeLines>(std::move(rx));
            return s;
        },
        [this](const std::string& e, const core::OrderedJson& p) {
            // Locks and notifies because chunk events arrive while the test thread blocks in
            // wait_events.
            std::lock_guard l(mutex);
            events.emplace_back(e, p.dump());
            cv.notify_all();
        }};

    // Both files must exist for start's existence checks to pass; their contents do not matter.
    Harness() {
        std::ofstream(paths.binary) << "x";
        std::ofstream(paths.model) << "x";
    }

    void wait_events(std::size_t n) {
        std::unique_lock l(mutex);
        // Gives up after five seconds even if fewer than n events came, so the assertions that
        // follow report the shortfall instead of hanging.
        cv.wait_for(l, std::chrono::seconds(5), [&] { return events.size() >= n; });
    }
};

} // namespace

TEST(LiveStream, LinesBecomeChunkEventsAndStopAnswersTheText) {
    Harness h;
    ASSERT_TRUE(h.stream.start(h.paths));
    EXPECT_EQ(h.seen_args.size(), 16u);
    EXPECT_EQ(h.seen_args.back(), "--keep-context");
    // The clear-line prefix is stripped, giving "hello world"; "[BLANK_AUDIO]" cleans to nothing
    // and the "\xff" line is Invalid, so neither makes an event; "world again" overlaps on
    // "world", accumulating "hello world again".
    h.feed->send(std::string("\x1b[2K\rhello world"));
    h.feed->send(std::string("[BLANK_AUDIO]"));
    h.feed->send(std::string("\xff"));
    h.feed->send(std::string("world again"));
    h.wait_events(2);
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[0].second,
              R"({"text":"hello world","accumulated":"hello world","latest_words":"hello world"})");
    EXPECT_EQ(h.events[1].second, R"({"text":"world again","accumulated":"hello world again",)"
                                  R"("latest_words":"hello world again"})");
    // A second start while one is running is refused and leaves the running stream alone.
    EXPECT_EQ(h.stream.start(h.paths).error(), "Stream already running");
    EXPECT_EQ(h.stream.stop(), "hello world again");
    EXPECT_EQ(h.terminated, 1);
    EXPECT_EQ(h.stream.stop().error(), "No stream running");
}

TEST(LiveStream, StartFailuresInTheirOrder) {
    Harness h;
    h.fail_start = "No such file or directory (os error 2)";
    EXPECT_EQ(h.stream.start(h.paths).error(),
              "Failed to start whisper-stream: No such file or directory (os error 2)");
    // Checked without waiting, so the error event is emitted before start returns.
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].first, "whisper-stream-error");
    EXPECT_EQ(h.events[0].second, "{\"message\":\"Failed to start whisper-stream: No such "
                                  "file or directory (os error 2)\"}");
    // With the binary still present a missing model is reported, but once both are gone the
    // binary's message appears, so the binary is checked first.
    fs::remove(h.paths.model);
    EXPECT_EQ(h.stream.start(h.paths).error(),
              "Whisper model not found at: " + h.paths.model.string());
    EXPECT_FALSE(LiveStream::available(h.paths));
    fs::remove(h.paths.binary);
    EXPECT_EQ(h.stream.start(h.paths).error(),
              "Whisper stream binary not found at: " + h.paths.binary.string());
}

TEST(LiveStream, StopRightAfterStartAnswersEmptyAndAnOldReaderNeverFeedsANewStream) {
    Harness h;
    // The first child leaves lines in its pipe after it was ended.
    h.end_output_on_terminate = false;
    ASSERT_TRUE(h.stream.start(h.paths));
    auto old_feed = *h.feed;
    // Nothing was fed, so stop returns an empty text.
    EXPECT_EQ(h.stream.stop(), "");
    ASSERT_TRUE(h.stream.start(h.paths));
    // A line still buffered for the first child arrives after the second start.
    old_feed.send(std::string("stale"));
    h.feed->send(std::string("fresh"));
    h.wait_events(1);
    // Gives a late "stale" event time to arrive; stop returning only "fresh" shows the stale line
    // was never merged.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h.stream.stop(), "fresh");
}

// The child's output as the reader reads it: a failed read drops the line it broke off
// and reading goes on; a line that is not UTF-8 is dropped alone; reads that keep
// failing end the output.
TEST(LiveStreamOutput, AFailedReadDropsThatLineAndReadingGoesOn) {
    using Status = LineSource::Status;
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> reads; // none: the read fails
        std::vector<std::pair<Status, std::string>> lines;
    };
    // In the first case the failed read cuts off "sec": one Invalid is returned, the next line
    // starts at "ond", and "\r\n" is removed from "third".
    const Case cases[] = {
        {"a read fails in the middle of a line",
         {"first\nsec", std::nullopt, "ond\nthird\r\n", "last"},
         {{Status::Line, "first"},
          {Status::Invalid, ""},
          {Status::Line, "ond"},
          {Status::Line, "third"},
          {Status::Line, "last"},
          {Status::End, ""}}},
        {"a read fails between lines",
         {"one\n", std::nullopt, "two\n"},
         {{Status::Line, "one"}, {Status::Invalid, ""}, {Status::Line, "two"}, {Status::End, ""}}},
        {"a line that is not UTF-8",
         {"good\nbad \xff\nafter\n"},
         {{Status::Line, "good"},
          {Status::Invalid, ""},
          {Status::Line, "after"},
          {Status::End, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t at = 0;
        // Each call serves the next entry of c.reads: past the end it returns 0 for end of file,
        // an empty entry returns an error, and any other entry has its bytes copied into buffer.
        auto source = output_lines(
            [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
                if (at == c.reads.size())
                    return 0;
                const auto& read = c.reads[at++];
                if (!read)
                    return std::unexpected(std::string("Input/output error (os error 5)"));
                EXPECT_LE(read->size(), size);
                read->copy(buffer, size);
                return read->size();
            });
        // Line entries also check the text; every other status is checked alone.
        for (const auto& [status, text] : c.lines) {
            std::string line;
            ASSERT_EQ(source->read_line(line), status);
            if (status == Status::Line) {
                EXPECT_EQ(line, text);
            }
        }
    }

    // A pipe whose reads fail for good ends instead of being read forever.
    int reads = 0;
    auto broken = output_lines([&](char*, std::size_t) -> std::expected<std::size_t, std::string> {
        ++reads;
        return std::unexpected(std::string("Bad file descriptor (os error 9)"));
    });
    std::string line;
    Status status = Status::Invalid;
    // The loop is capped at 100 calls, so a reader that never ends fails the test instead of
    // hanging.
    for (int i = 0; i < 100 && status != Status::End; ++i)
        status = broken->read_line(line);
    EXPECT_EQ(status, Status::End);
    // Fewer than 100 underlying reads shows that End came from the reader giving up, not from the
    // cap.
    EXPECT_LT(reads, 100);
}
