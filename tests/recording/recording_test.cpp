// Recording control through the fake capture backend and the fake recogniser: the whole
// pipeline (microphone thread, chunker, chunk files, chunk worker, recogniser children)
// runs for real; only the sound server and the recogniser are stand-ins.
#include "recording/recording.hpp"

#include "audio/capture_fake.hpp"
#include "audio/recorder_folder.hpp"
#include "chunking/wav.hpp"
#include "core/fake_context.hpp"
#include "tests/whisper/test_resources.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quilm::recording::ChunkResult;
using quilm::recording::merge_chunk_results;
using quilm::testing::eventually;
using quilm::testing::LogCapture;
using quilm::testing::TestResources;

constexpr std::uint32_t kRate = 16000;

// A tone with 0.5 s silences at the given seconds; the chunker cuts in the silences.
std::vector<float> speech_like(double seconds, std::vector<double> silences) {
    std::vector<float> s(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < s.size(); ++i) {
        double t = static_cast<double>(i) / kRate;
        bool quiet = std::any_of(silences.begin(), silences.end(),
                                 [&](double at) { return t >= at && t < at + 0.5; });
        s[i] = quiet ? 0.0f : static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
    }
    return s;
}

// 70 s with quiet moments at 25 s and 50 s: three chunks (cut near 25 s and 50 s, and
// the rest at the end).
std::vector<float> seventy_seconds() {
    return speech_like(70, {25, 50});
}

class Recording : public ::testing::Test {
protected:
    void TearDown() override {
        (void)quilm::recording::cancel_recording();
        quilm::audio::set_default_capture_host(nullptr);
    }

    // Installs a fake microphone that plays the samples at once, then waits to be closed.
    std::shared_ptr<quilm::audio::FakeCaptureHost> microphone(const std::vector<float>& samples) {
        quilm::audio::FakeCaptureConfig config;
        config.format = quilm::audio::InputFormat{quilm::audio::SampleFormat::F32, kRate, 1};
        config.blocks = quilm::audio::sample_blocks(samples, 1, 1600);
        blocks = config.blocks.size();
        auto host = std::make_shared<quilm::audio::FakeCaptureHost>(config);
        quilm::audio::set_default_capture_host(host);
        return host;
    }

    // Starts, lets the whole recording be captured, and stops.
    std::string record(const std::string& id, const std::vector<float>& samples) {
        auto host = microphone(samples);
        auto started = quilm::recording::start_recording(res.paths, id);
        EXPECT_TRUE(started) << started.error();
        EXPECT_TRUE(eventually([&] { return host->blocks_played() == blocks; }));
        auto stopped = quilm::recording::stop_recording();
        EXPECT_TRUE(stopped) << stopped.error();
        return stopped.value_or("");
    }

    // The three chunk files of `seventy_seconds()` are all cut while the recogniser holds
    // chunk 0 (at a gate or hanging), so none of them has been deleted yet.
    bool all_three_chunks_cut() {
        return eventually([&] { return res.calls().size() == 1 && res.leftovers().size() == 3; });
    }

    // Runs a command through the command table, as the front end calls it.
    quilm::core::CommandResult call(const std::string& name, json args) {
        if (!table) {
            table.emplace();
            quilm::recording::register_commands(*table);
        }
        quilm::core::CommandCall c{name, std::move(args),
                                   quilm::core::Responder([](quilm::core::CommandResult) {}),
                                   &context};
        return (*table->find(name))(quilm::core::Invocation(c));
    }

    fs::path gate(const std::string& name) const { return res.root / ("gate-" + name); }
    void open_gate(const std::string& name) const { std::ofstream(gate(name)) << "go"; }

    LogCapture log;
    TestResources res;
    quilm::core::FakeContext context{res.paths};
    std::optional<quilm::core::CommandTable> table;
    std::size_t blocks = 0;
};

TEST(MergeChunkResults, Table) {
    using R = std::vector<ChunkResult>;
    auto ok = [](std::size_t i, std::string t) { return ChunkResult{i, std::move(t)}; };
    auto bad = [](std::size_t i, std::string m) { return ChunkResult{i, std::unexpected(m)}; };
    struct Case {
        const char* name;
        R in;
        std::string text;
        std::size_t failed;
    };
    const Case cases[] = {
        {"empty", {}, "", 0},
        {"out of order", {ok(2, "c"), ok(0, "a"), ok(1, "b")}, "a b c", 0},
        {"white space runs",
         {ok(0, "  one\t two \n"),
          ok(1, "\n\nthree\xC2\xA0"
                "four\xE3\x80\x80"),
          ok(2, "   ")},
         "one two three four",
         0},
        {"one failed", {ok(0, "kept"), bad(1, "boom")}, "kept", 1},
        {"failed and empty success", {bad(0, "boom"), ok(1, "")}, "", 1},
    };
    for (const auto& c : cases) {
        auto r = merge_chunk_results(c.in);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->text, c.text) << c.name;
        EXPECT_EQ(r->failed_chunks, c.failed) << c.name;
    }
    auto all_failed = merge_chunk_results({bad(1, "second"), bad(0, "first")});
    ASSERT_FALSE(all_failed);
    EXPECT_EQ(all_failed.error(), "first");
    EXPECT_EQ(quilm::recording::to_json({"a b", 2}).dump(), R"({"text":"a b","failed_chunks":2})");
}

TEST(RecordingId, PlainFileNameComponentsOnly) {
    EXPECT_EQ(quilm::recording::recording_id_problem("0b6c9f0e-3a4d-4e1f-9c2b-7d8e9f0a1b2c"), "");
    EXPECT_EQ(quilm::recording::recording_id_problem("r\xC3\xA9sum\xC3\xA9 1"), "");
    for (const char* id : {"", "a/b", "a\\b", "c:d", "x\x01y", "tab\t", "a<b", "a>b", "a\"b", "a|b",
                           "a?b", "a*b", "del\x7f", "c1\xC2\x85"})
        EXPECT_NE(quilm::recording::recording_id_problem(id), "") << id;
    // Every chunk name "{id}-{index:04}.wav" must fit in a 255-byte file name.
    EXPECT_EQ(quilm::recording::recording_id_problem(std::string(230, 'a')), "");
    for (std::size_t length : {231, 300})
        EXPECT_EQ(quilm::recording::recording_id_problem(std::string(length, 'a')),
                  "Invalid recording id: it is longer than 230 bytes")
            << length;
}

TEST_F(Recording, SeventySecondsGiveTheChunkTextsJoinedInOrder) {
    res.plan({{"chunks",
               {{"0", {{"text", " Alpha one. [BLANK_AUDIO]\n"}}},
                {"1", {{"text", "beta\t two\n\n"}}},
                {"2", {{"text", " gamma "}}}}}});

    auto host = microphone(seventy_seconds());
    auto started = call("start_recording", {{"id", "rec70"}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->dump(), "null");
    EXPECT_TRUE(log.has("INFO quilm_desktop_lib::recording [recording] started rec70 at 16000 Hz"));
    ASSERT_TRUE(eventually([&] { return host->blocks_played() == blocks; }));
    auto stopped = call("stop_recording", json::object());
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->dump(), R"("rec70")");

    auto result = call("transcribe_recording", {{"id", "rec70"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), R"({"text":"Alpha one. beta two gamma","failed_chunks":0})");
    EXPECT_EQ(res.calls(), (std::vector<std::string>{"rec70-0000", "rec70-0001", "rec70-0002"}));
    EXPECT_TRUE(res.leftovers().empty());

    auto again = call("transcribe_recording", {{"id", "rec70"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "No stopped recording rec70");
    auto discard = call("discard_recording", {{"id", "rec70"}});
    ASSERT_FALSE(discard);
    EXPECT_EQ(discard.error(), "No stopped recording rec70");
    auto stop_again = call("stop_recording", json::object());
    ASSERT_FALSE(stop_again);
    EXPECT_EQ(stop_again.error(), "No recording in progress.");
    EXPECT_EQ(call("cancel_recording", json::object())->dump(), "null");
}

// The microphone's input ends during a recording: the front end is told which recording
// and how many seconds of it were heard; those are still there to be transcribed.
TEST_F(Recording, InputThatEndsDuringTheRecordingIsToldToTheFrontEnd) {
    res.plan({{"default", {{"text", "what was heard"}}}});
    quilm::audio::FakeCaptureConfig config;
    config.format = quilm::audio::InputFormat{quilm::audio::SampleFormat::F32, kRate, 1};
    config.blocks = quilm::audio::sample_blocks(speech_like(3.5, {}), 1, 1600);
    config.stream_errors = {"A backend-specific error has occurred: Connection terminated"};
    quilm::audio::set_default_capture_host(std::make_shared<quilm::audio::FakeCaptureHost>(config));

    ASSERT_TRUE(call("start_recording", {{"id", "cut-short"}}));
    ASSERT_TRUE(eventually([&] { return !context.events.empty(); }))
        << "no event told that the input ended";
    ASSERT_EQ(context.events.size(), 1u);
    EXPECT_EQ(context.events[0].first, "recording-input-ended");
    EXPECT_EQ(context.events[0].second.dump(),
              R"({"id":"cut-short","seconds":3.5,"error":"A backend-specific error has )"
              R"(occurred: Connection terminated"})");

    auto stopped = call("stop_recording", json::object());
    ASSERT_TRUE(stopped) << stopped.error();
    auto result = call("transcribe_recording", {{"id", "cut-short"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(), R"({"text":"what was heard","failed_chunks":0})");
}

TEST_F(Recording, OneFailedChunkIsCountedAndAllFailedGivesTheFirstFailure) {
    res.plan({{"chunks",
               {{"0", {{"text", "zero"}}},
                {"1", {{"exit", 1}, {"quiet", true}, {"stderr", "one broke"}}},
                {"2", {{"text", "two"}}}}}});
    record("partial", seventy_seconds());
    auto partial = quilm::recording::transcribe_recording("partial");
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(partial->text, "zero two");
    EXPECT_EQ(partial->failed_chunks, 1u);
    EXPECT_TRUE(log.has("ERROR quilm_desktop_lib::recording [recording] chunk 1 failed: Whisper "
                        "transcription failed: one broke"));
    EXPECT_TRUE(log.has("WARN quilm_desktop_lib::recording [recording] 1 chunk(s) of partial "
                        "failed to transcribe"));

    res.plan(
        {{"default", {{"exit", 2}, {"quiet", true}}},
         {"chunks",
          {{"0", {{"stderr", "first"}}}, {"1", {{"stderr", "second"}}}, {"2", {{"exit", 3}}}}}});
    record("broken", seventy_seconds());
    auto broken = quilm::recording::transcribe_recording("broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Whisper transcription failed: first");
    EXPECT_TRUE(res.leftovers().empty());
}

TEST_F(Recording, RecordingsWithoutSamplesOrShorterThanACutGiveNoneOrOneChunk) {
    record("silent", {});
    auto none = quilm::recording::transcribe_recording("silent");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->text, "");
    EXPECT_EQ(none->failed_chunks, 0u);
    EXPECT_TRUE(res.calls().empty());

    res.plan({{"default", {{"text", "short"}}}});
    record("short", speech_like(0.3, {}));
    auto one = quilm::recording::transcribe_recording("short");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->text, "short");
    EXPECT_EQ(res.calls(), (std::vector<std::string>{"short-0000"}));
}

TEST_F(Recording, CancelLeavesNoFileAndStartsNoRecogniserForUnstartedChunks) {
    res.plan({{"chunks", {{"0", {{"gate", gate("c").string()}, {"text", "zero"}}}}}});
    auto host = microphone(seventy_seconds());
    ASSERT_TRUE(quilm::recording::start_recording(res.paths, "cancelme"));
    ASSERT_TRUE(eventually([&] { return host->blocks_played() == blocks; }));
    // Chunk 0 is being transcribed and chunk 1 is cut and queued.
    ASSERT_TRUE(eventually([&] { return res.calls().size() == 1 && res.leftovers().size() == 2; }));
    ASSERT_TRUE(quilm::recording::cancel_recording());
    EXPECT_TRUE(
        log.has_prefix("INFO quilm_desktop_lib::recording [recording] cancelled cancelme after "));
    EXPECT_EQ(host->open_streams(), 0);
    // The chunker's end shows only in its closing line: the two chunks cut before the
    // cancel, and none after it.
    ASSERT_TRUE(eventually([&] {
        return log.has("INFO quilm_desktop_lib::recording [recording] cancelme cancelled; "
                       "dropped 2 chunk(s)");
    }));
    open_gate("c");
    ASSERT_TRUE(eventually([&] { return res.leftovers().empty(); }));
    EXPECT_EQ(res.calls(), (std::vector<std::string>{"cancelme-0000"}));
    auto gone = quilm::recording::transcribe_recording("cancelme");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "No stopped recording cancelme");
    EXPECT_FALSE(quilm::recording::discard_recording("cancelme"));
}

TEST_F(Recording, DiscardLeavesNoFileAndStartsNoRecogniserForQueuedChunks) {
    res.plan({{"chunks", {{"0", {{"gate", gate("d").string()}}}}}});
    record("dropme", seventy_seconds());
    // The first chunk's recogniser is running (held at its gate) when the discard comes.
    ASSERT_TRUE(all_three_chunks_cut());
    ASSERT_TRUE(quilm::recording::discard_recording("dropme"));
    open_gate("d");
    ASSERT_TRUE(eventually([&] { return res.leftovers().empty(); }));
    EXPECT_EQ(res.calls(), (std::vector<std::string>{"dropme-0000"}));
    EXPECT_FALSE(quilm::recording::transcribe_recording("dropme"));
}

TEST_F(Recording, SecondStartWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    res.plan({{"default", {{"text", "first"}}}});
    auto host = microphone(speech_like(2, {}));
    ASSERT_TRUE(quilm::recording::start_recording(res.paths, "one"));
    auto second = quilm::recording::start_recording(res.paths, "two");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Recording is already in progress.");
    ASSERT_TRUE(eventually([&] { return host->blocks_played() == blocks; }));
    EXPECT_EQ(quilm::recording::stop_recording(), "one");
    auto r = quilm::recording::transcribe_recording("one");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "first");
}

TEST_F(Recording, RefusedStartsTouchNeitherFolderNorMicrophone) {
    auto host = microphone(speech_like(1, {}));
    for (const std::string& id :
         std::vector<std::string>{"", "a/b", "a\\b", "c:d", std::string(300, 'x')}) {
        auto r = quilm::recording::start_recording(res.paths, id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().rfind("Invalid recording id: ", 0), 0u) << r.error();
    }
    fs::remove(res.model());
    auto no_model = quilm::recording::start_recording(res.paths, "ok");
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error(), "Whisper model not found at: " + res.model().string());
    EXPECT_FALSE(fs::exists(res.recorder()));
    EXPECT_EQ(host->open_streams(), 0);
    EXPECT_EQ(host->blocks_played(), 0u);
    EXPECT_EQ(quilm::recording::stop_recording().error(), "No recording in progress.");
}

TEST_F(Recording, ANewIdStartsWhileTheFirstIsStillTranscribed) {
    res.plan({{"chunks",
               {{"first-0000", {{"gate", gate("f").string()}, {"text", "first zero"}}},
                {"first-0001", {{"text", "first one"}}},
                {"first-0002", {{"text", "first two"}}},
                {"second-0000", {{"text", "second only"}}}}}});
    record("first", seventy_seconds());
    record("second", speech_like(3, {}));
    auto second = quilm::recording::transcribe_recording("second");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->text, "second only");
    open_gate("f");
    auto first = quilm::recording::transcribe_recording("first");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->text, "first zero first one first two");
    EXPECT_TRUE(res.leftovers().empty());
}

// Runs `body` on a thread of its own; its value, or nullopt when it has not returned
// within `limit` (the thread is then left to the end of the test process).
template <class F>
auto within(std::chrono::milliseconds limit, F body) -> std::optional<decltype(body())> {
    auto done = std::make_shared<std::promise<decltype(body())>>();
    auto result = done->get_future();
    std::thread([done, body = std::move(body)]() mutable { done->set_value(body()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

// Chunk files are named by the id: a start that reuses the id of a recording whose
// pipeline still runs supersedes that one (cancelled, its running recogniser ended) and
// waits for it without the recording lock, so the two never write or delete each other's
// files and a recogniser that hangs holds up no command.
TEST_F(Recording, ReusedIdEndsTheEarlierPipelineEvenWhenItsRecogniserHangs) {
    using namespace std::chrono_literals;
    res.plan({{"chunks", {{"0", {{"hang", true}, {"child", true}}}}}});
    record("same", seventy_seconds());
    ASSERT_TRUE(all_three_chunks_cut());

    auto host = microphone(speech_like(2, {}));
    auto started =
        within(20s, [&] { return quilm::recording::start_recording(res.paths, "same"); });
    ASSERT_TRUE(started) << "the start waited for the hanging recogniser";
    ASSERT_TRUE(*started) << started->error();
    EXPECT_TRUE(log.has("WARN quilm_desktop_lib::recording [recording] same is reused while its "
                        "earlier recording still runs; cancelling the earlier one"));
    // The earlier recording's queued chunks went without being transcribed.
    EXPECT_EQ(res.calls(), (std::vector<std::string>{"same-0000"}));
    auto old = quilm::recording::transcribe_recording("same");
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "No stopped recording same");

    // The new recording's one chunk is cut at the stop.
    res.plan({{"default", {{"text", "new"}}}});
    ASSERT_TRUE(eventually([&] { return host->blocks_played() == blocks; }));
    auto stopped = within(20s, [] { return quilm::recording::stop_recording(); });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "same");
    auto fresh = quilm::recording::transcribe_recording("same");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->text, "new");
    EXPECT_EQ(res.calls(), (std::vector<std::string>{"same-0000", "same-0000"}));
    EXPECT_TRUE(res.leftovers().empty());
}

// A stop under the id of a recording that still waits to be transcribed replaces it,
// whether its worker has finished or was still transcribing (then superseded by the new
// start): the id then gives the newer recording's text, once.
TEST_F(Recording, AStopUnderTheIdOfAStoppedRecordingReplacesIt) {
    using namespace std::chrono_literals;
    for (bool earlier_still_runs : {false, true}) {
        SCOPED_TRACE(earlier_still_runs ? "earlier worker still transcribing"
                                        : "earlier worker finished");
        const std::string id = earlier_still_runs ? "dup-running" : "dup-finished";
        const std::size_t calls_before = res.calls().size();
        if (earlier_still_runs)
            res.plan({{"chunks", {{"0", {{"hang", true}, {"child", true}}}}}});
        else
            res.plan({{"default", {{"text", "older"}}}});
        record(id, speech_like(2, {}));
        if (earlier_still_runs)
            ASSERT_TRUE(eventually([&] { return res.calls().size() == calls_before + 1; }));
        else
            ASSERT_TRUE(eventually(
                [&] { return res.calls().size() == calls_before + 1 && res.leftovers().empty(); }));

        res.plan({{"default", {{"text", "newer"}}}});
        auto stopped = within(20s, [&] { return record(id, speech_like(2, {})); });
        ASSERT_TRUE(stopped) << "the second recording did not start and stop";
        EXPECT_EQ(*stopped, id);
        auto result = quilm::recording::transcribe_recording(id);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->text, "newer");
        EXPECT_EQ(result->failed_chunks, 0u);
        auto again = quilm::recording::transcribe_recording(id);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "No stopped recording " + id);
        EXPECT_TRUE(res.leftovers().empty());
    }
}

// A recogniser that never answers on chunk 1 of 3 costs that chunk only: the run is
// ended at its time limit, and the chunks before and after it keep their text.
TEST_F(Recording, ARecogniserThatHangsFailsItsChunkAndTheOthersKeepTheirText) {
    using namespace std::chrono_literals;
    res.plan({{"chunks",
               {{"0", {{"text", "zero"}}},
                {"1", {{"hang", true}, {"child", true}}},
                {"2", {{"text", "two"}}}}}});
    auto [tx, rx] = quilm::core::make_channel<quilm::chunking::ChunkMessage>();
    fs::create_directories(res.recorder());
    for (std::size_t i = 0; i < 3; ++i) {
        fs::path chunk = res.recorder() / quilm::chunking::chunk_file_name("hung", i);
        std::ofstream(chunk, std::ios::binary)
            << quilm::chunking::encode_wav_pcm16(speech_like(1, {}), kRate);
        tx.send({i, chunk, std::nullopt, 1.0});
    }
    tx.release();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    quilm::recording::WorkerLimits limits{{1000ms, 0.5}, nullptr};
    auto results = within(30s, [&] {
        return quilm::recording::chunk_worker(std::move(rx), {res.binary(), res.model()},
                                              {res.recorder()}, cancelled, limits);
    });
    ASSERT_TRUE(results) << "the worker waited for the hanging recogniser";
    auto merged = merge_chunk_results(*results);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(merged->text, "zero two");
    EXPECT_EQ(merged->failed_chunks, 1u);
    EXPECT_TRUE(log.has("ERROR quilm_desktop_lib::recording [recording] chunk 1 failed: Whisper "
                        "transcription failed: no answer within 2 s; the recogniser was stopped"));
    EXPECT_TRUE(res.leftovers().empty());
}

} // namespace
