// The batch recogniser: output cleaning, finding it, running it (the fake one of ours and
// the real whisper-cli the set-up built), transcribe-and-delete and the two commands.
#include "whisper/whisper.hpp"

#include "audio/recorder_folder.hpp"
#include "chunking/chunker.hpp"
#include "chunking/wav.hpp"
#include "core/fake_context.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "tests/whisper/test_resources.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quilm::testing::TestResources;
using quilm::whisper::clean_whisper_output;
using quilm::whisper::run_whisper_transcription;
using quilm::whisper::WhisperPaths;

using quilm::testing::LogCapture;

// One chunk file of ours: a second of a quiet tone at 16 kHz.
fs::path write_chunk(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    // The samples form a square wave that flips sign every 20 samples. Samples 0 to 19 give (i /
    // 20) % 2 = 0 and so -0.1, and samples 20 to 39 give 1 and so +0.1. That is a 40-sample
    // period, or 400 Hz at 16 kHz, and 16000 samples last one second.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.1f * static_cast<float>((i / 20) % 2 ? 1 : -1);
    fs::path p = dir / name;
    // The fake recogniser exits with code 4 unless the file has a 44-byte 16-bit mono PCM header
    // whose sizes match its length. Every run that gets past that check therefore also checks this
    // writer's header.
    std::ofstream(p, std::ios::binary) << quilm::chunking::encode_wav_pcm16(tone, 16000);
    return p;
}

// Judging by the cases, only bracketed tags of capitals and underscores are removed. Mixed case,
// digits, empty or unbalanced brackets stay as they are. Removing a tag adds no space ("a[MUSIC]b"
// gives "ab"). Runs of whitespace, including the two non-ASCII spaces, collapse to one space and
// are trimmed at both ends.
TEST(WhisperClean, Table) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" Hello there. [BLANK_AUDIO] How are you?", "Hello there. How are you?"},
        {"[MUSIC]", ""},
        {"a[MUSIC]b", "ab"},
        {"a [MUSIC] b", "a b"},
        {"[Music] [inaudible] [2] []", "[Music] [inaudible] [2] []"},
        {"[ ]", "[ ]"},
        {"x [_] y [SOUND_EFFECT] z", "x y z"},
        {"[a [B]", "[a [B]"},
        {"[MUSIC", "[MUSIC"},
        {"]", "]"},
        {" one\n two\r\n\tthree \n", "one two three"},
        {"no\xC2\xA0"
         "break\xE3\x80\x80space",
         "no break space"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_whisper_output(c.in), c.out) << "input: " << c.in;
}

// One capture spans all three set-ups, so its lines build up across them. Each inner block removes
// its resource folder before the next one is made.
TEST(WhisperLocate, PathsLayoutAndMissingFiles) {
    LogCapture log;
    {
        // With neither binary nor model present, the error names the binary, so the binary is
        // checked first.
        TestResources res(TestResources::Recogniser::None, false);
        EXPECT_EQ(quilm::whisper::whisper_binary_path(res.paths), res.binary());
        EXPECT_EQ(quilm::whisper::whisper_model_path(res.paths), res.model());
        auto r = quilm::whisper::locate_whisper(res.paths);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Whisper binary not found at: " + res.binary().string());
        EXPECT_TRUE(log.has("ERROR quilm_desktop_lib::whisper [whisper] Binary not found: " +
                            res.binary().string()));
        EXPECT_FALSE(quilm::whisper::whisper_available(res.paths));
    }
    {
        // The binary is now present, so the missing model is the error.
        TestResources res(TestResources::Recogniser::Fake, false);
        auto r = quilm::whisper::locate_whisper(res.paths);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Whisper model not found at: " + res.model().string());
        EXPECT_TRUE(log.has("ERROR quilm_desktop_lib::whisper [whisper] Model not found: " +
                            res.model().string()));
        EXPECT_FALSE(quilm::whisper::whisper_available(res.paths));
    }
    // The defaults give the fake recogniser plus the model, which is the only set-up that locates.
    TestResources res;
    auto r = quilm::whisper::locate_whisper(res.paths);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->binary, res.binary());
    EXPECT_EQ(r->model, res.model());
    EXPECT_TRUE(quilm::whisper::whisper_available(res.paths));
}

TEST(WhisperCommands, AvailabilityAndModelInfoAsJson) {
    quilm::core::CommandTable table;
    quilm::whisper::register_commands(table);
    // The call passes empty arguments and a responder that discards its result. It dereferences
    // table.find without a check, so only registered names may be passed. It returns the handler's
    // JSON as compact text.
    auto call = [&](quilm::core::FakeContext& context, const std::string& name) {
        quilm::core::CommandCall c{name, json::object(),
                                   quilm::core::Responder([](quilm::core::CommandResult) {}),
                                   &context};
        auto result = (*table.find(name))(quilm::core::Invocation(c));
        EXPECT_TRUE(result);
        return result->dump();
    };
    TestResources without(TestResources::Recogniser::Fake, false);
    quilm::core::FakeContext context_without(without.paths);
    EXPECT_EQ(call(context_without, "check_whisper_available"), "false");
    // With the binary but no model, the command reports size 0 and available false.
    EXPECT_EQ(call(context_without, "get_model_info"), R"({"name":"ggml-tiny.en-q5_0","path":")" +
                                                           without.model().string() +
                                                           R"(","size":0,"available":false})");

    TestResources with;
    quilm::core::FakeContext context_with(with.paths);
    EXPECT_EQ(call(context_with, "check_whisper_available"), "true");
    EXPECT_EQ(call(context_with, "get_model_info"),
              R"({"name":"ggml-tiny.en-q5_0","path":")" + with.model().string() + R"(","size":)" +
                  std::to_string(fs::file_size(with.model())) + R"(,"available":true})");

    // Whatever the path names, the size is the length its metadata gives: a folder in the
    // model's place is there, with its own length.
    TestResources folder(TestResources::Recogniser::Fake, false);
    fs::create_directories(folder.model());
    // On common Linux file systems a directory's st_size is positive. The assertion makes sure of
    // that before the expected JSON relies on it.
    struct stat metadata {};
    ASSERT_EQ(::stat(folder.model().c_str(), &metadata), 0);
    ASSERT_GT(metadata.st_size, 0);
    quilm::core::FakeContext context_folder(folder.paths);
    EXPECT_EQ(call(context_folder, "get_model_info"),
              R"({"name":"ggml-tiny.en-q5_0","path":")" + folder.model().string() + R"(","size":)" +
                  std::to_string(metadata.st_size) + R"(,"available":true})");
}

// Members are initialised in declaration order, so res exists before paths and wav use it. The
// chunk is named "rec-0000", so the fake sees index 0.
class FakeRecogniser : public ::testing::Test {
protected:
    TestResources res;
    WhisperPaths paths{res.binary(), res.model()};
    fs::path wav = write_chunk(res.recorder(), "rec-0000.wav");
};

// Each case is written under "default", so every run follows it whatever the chunk.
TEST_F(FakeRecogniser, OutcomesOfOneRun) {
    struct Case {
        const char* name;
        json plan;
        std::expected<std::string, std::string> expected;
    };
    const std::string noise(1 << 20, 'n');
    const Case cases[] = {
        {"cleaned text",
         {{"text", " Hello [BLANK_AUDIO] there.\n How are you?\n"}},
         "Hello there. How are you?"},
        {"only tags", {{"text", "[BLANK_AUDIO]\n"}}, ""},
        {"exit 1, empty stderr",
         {{"exit", 1}, {"quiet", true}},
         std::unexpected(std::string("Whisper transcription failed: "))},
        {"exit 3 with stderr, not trimmed",
         {{"exit", 3}, {"quiet", true}, {"stderr_hex", "62616420ff20696e7075740a"}},
         std::unexpected(std::string("Whisper transcription failed: bad \xEF\xBF\xBD input\n"))},
        {"killed by a signal",
         {{"signal", 9}, {"quiet", true}},
         std::unexpected(
             std::string("Whisper transcription failed: killed by signal 9 (SIGKILL)"))},
        {"killed by a signal after a word on stderr",
         {{"signal", 15}, {"quiet", true}, {"stderr", "unused"}},
         std::unexpected(
             std::string("Whisper transcription failed: killed by signal 15 (SIGTERM)"))},
        {"a megabyte of stderr and success", {{"stderr_bytes", 1 << 20}, {"text", "fine"}}, "fine"},
    };
    for (const auto& c : cases) {
        res.plan({{"default", c.plan}});
        EXPECT_EQ(run_whisper_transcription(paths, wav), c.expected) << c.name;
    }
    // The fake refuses any other command line, so the runs above prove ours.
    EXPECT_EQ(res.calls().size(), std::size(cases));
}

// What the process has open or running: descriptors, threads and unreaped children.
struct ProcessFootprint {
    // Both counts come from /proc. The iterator's own open directory is counted on every call, so
    // two snapshots stay comparable.
    std::size_t fds = 0;
    std::size_t threads = 0;
    bool operator==(const ProcessFootprint&) const = default;
    static std::size_t entries(const char* dir) {
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
    static ProcessFootprint now() { return {entries("/proc/self/fd"), entries("/proc/self/task")}; }
};

// waitpid returns -1 with ECHILD only when this process has no child at all. It returns 0 while
// one still runs, and as a side effect it reaps any zombie it finds.
bool no_unreaped_child() {
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Gone, or a zombie that is no longer ours to reap.
bool process_gone(pid_t pid) {
    // A missing /proc entry means the process has gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The stat line reads "pid (comm) state ...". Searching from the right for ')' copes with a
    // name that contains one, and +2 skips ") " to the state letter.
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// A recogniser that hangs, leaves a child holding its output or floods it: each run ends
// within its bounds with a failure that says why, and leaves no process, descriptor,
// thread or chunk file behind.
TEST_F(FakeRecogniser, RunsThatPassTheirBoundsAreEndedWithEverythingTheyStarted) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        json plan;
        std::string error;
        // The time without an answer after which the run is stopped: short where the
        // recogniser hangs, long where it must be ended by what it does, however slowly a
        // loaded machine runs it.
        std::chrono::milliseconds limit = 60s;
    };
    const std::string failed = "Whisper transcription failed: ";
    // "1 s" in this message matches the 1s limit that the hanging cases pass.
    const std::string no_answer = failed + "no answer within 1 s; the recogniser was stopped";
    const Case cases[] = {
        {"hangs", {{"hang", true}}, no_answer, 1s},
        {"hangs with a child holding its output", {{"hang", true}, {"child", true}}, no_answer, 1s},
        {"exits, but its child keeps the output open",
         {{"child", true}, {"text", "done"}},
         failed + "the recogniser exited, but a process it started kept its output open; it "
                  "was stopped"},
        {"two megabytes of text",
         {{"stdout_bytes", 2 << 20}, {"hang", true}},
         failed + "the recogniser wrote more than 1048576 bytes of text; it was stopped"},
        {"two megabytes of diagnostics, then exit 1",
         {{"stderr_bytes", 2 << 20}, {"exit", 1}, {"quiet", true}},
         failed + std::string(64 << 10, 'n') + " [standard error cut at 65536 bytes]"},
    };
    // The chunk may be deleted only inside the recorder folder.
    const std::vector<fs::path> allowed{res.recorder()};
    // This snapshot is taken after the fixture is built. Any descriptor or thread a run leaves
    // behind then shows up as a difference.
    const ProcessFootprint before = ProcessFootprint::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        res.plan({{"default", c.plan}});
        // The previous case deleted this file, so it is written again under the same name.
        fs::path chunk = write_chunk(res.recorder(), "rec-0001.wav");
        const auto started = std::chrono::steady_clock::now();
        auto r = quilm::whisper::transcribe_and_cleanup(chunk, allowed, paths, {c.limit, nullptr});
        // Ten seconds of slack allow for a loaded machine on top of the limit itself.
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(chunk));
        EXPECT_TRUE(no_unreaped_child());
        EXPECT_EQ(ProcessFootprint::now(), before);
    }
    // Each of the two plans with "child" appends one process id. The fake's child loops for at
    // least 12000 × 5 ms = 60 s, so its end within 5 s shows that the run stopped it as well.
    std::ifstream children(res.bin_dir() / "fake-whisper-children.log");
    std::size_t count = 0;
    for (pid_t pid; children >> pid; ++count)
        EXPECT_TRUE(quilm::testing::eventually([&] { return process_gone(pid); }, 5s)) << pid;
    EXPECT_EQ(count, 2u);
}

// A failed run writes one error line, the failure's own: how the run ended stands in it
// (a signal, a stopped run), and an exit code's standard error stands alone.
TEST_F(FakeRecogniser, AFailedRunLogsOnlyItsFailureLine) {
    struct Case {
        const char* name;
        json plan;
        std::string line;
    };
    const Case cases[] = {
        {"exit code 5",
         {{"exit", 5}, {"quiet", true}, {"stderr", "no model"}},
         "ERROR quilm_desktop_lib::whisper [whisper] Transcription failed: no model"},
        {"killed by a signal",
         {{"signal", 9}, {"quiet", true}},
         "ERROR quilm_desktop_lib::whisper [whisper] Transcription failed: killed by signal 9 "
         "(SIGKILL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case keeps earlier cases' lines out. Its destructor removes the
        // observer.
        LogCapture log;
        res.plan({{"default", c.plan}});
        EXPECT_FALSE(run_whisper_transcription(paths, wav));
        std::vector<std::string> errors;
        // Only ERROR records count here. Warnings and info lines may come and go without failing
        // the test.
        for (const auto& line : log.lines)
            if (line.starts_with("ERROR "))
                errors.push_back(line);
        EXPECT_EQ(errors, std::vector<std::string>{c.line});
    }
}

TEST_F(FakeRecogniser, ProgramThatCannotStart) {
    LogCapture log;
    // Nothing exists at this path, so starting the program fails. The text carries the system
    // error, number 2.
    WhisperPaths missing{res.root / "nowhere" / "whisper-cli", res.model()};
    auto r = run_whisper_transcription(missing, wav);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to run whisper: No such file or directory (os error 2)");
    EXPECT_TRUE(log.has("ERROR quilm_desktop_lib::whisper [whisper] Failed to run: No such file "
                        "or directory (os error 2)"));
}

TEST_F(FakeRecogniser, TranscribeAndCleanupDeletesTheChunkWhateverTheOutcome) {
    LogCapture log;
    const std::vector<fs::path> allowed{res.recorder()};
    // Plans are looked up by chunk index. "rec-0000" reads index 0 and gets the text, and
    // "rec-0001" reads index 1 and exits with code 1.
    res.plan({{"chunks", {{"0", {{"text", "zero"}}}, {"1", {{"exit", 1}, {"quiet", true}}}}}});
    EXPECT_EQ(quilm::whisper::transcribe_and_cleanup(wav, allowed, paths), "zero");
    EXPECT_FALSE(fs::exists(wav));
    fs::path failing = write_chunk(res.recorder(), "rec-0001.wav");
    EXPECT_FALSE(quilm::whisper::transcribe_and_cleanup(failing, allowed, paths));
    EXPECT_FALSE(fs::exists(failing));
    // "zero" has 4 characters. The count comes from the cleaned text of the successful run.
    EXPECT_TRUE(log.has("INFO quilm_desktop_lib::whisper [whisper] Transcribed 4 chars"));

    // A chunk outside the allowed folders is transcribed but stays, with a warning.
    fs::path stray = write_chunk(res.root / "elsewhere", "rec-0000.wav");
    EXPECT_EQ(quilm::whisper::transcribe_and_cleanup(stray, allowed, paths), "zero");
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_TRUE(log.has(
        "WARN quilm_desktop_lib::audio [audio] Cleanup failed: outside allowed recorder dir(s): " +
        fs::canonical(stray).string()));
}

// The real recogniser built by the set-up step, on chunk files written by our own WAV
// writer from the speech fixture, with the vocabulary-only model: it runs the whole way
// and prints no text.
TEST(RealWhisperCli, RunsOnOurChunkFilesAndPrintsNoText) {
    // The real binary comes from a separate build step. Its absence fails the test with a pointer
    // to the script rather than passing unnoticed.
    ASSERT_TRUE(fs::exists(fs::path(QUILM_WHISPER_BIN_DIR) / "whisper-cli"))
        << "whisper-cli is missing from " << QUILM_WHISPER_BIN_DIR << ": run scripts/build-whisper";
    TestResources res(TestResources::Recogniser::Real);
    auto located = quilm::whisper::locate_whisper(res.paths);
    ASSERT_TRUE(located) << located.error();

    std::uint32_t rate = 0;
    auto speech = quilm::testing::read_wav_mono(fs::path(QUILM_FIXTURES_DIR) / "jfk.wav", rate);
    // The chunk is written at the fixture's own rate, so the test requires 16 kHz.
    ASSERT_EQ(rate, 16000u);
    fs::create_directories(res.recorder());
    fs::path chunk = res.recorder() / quilm::chunking::chunk_file_name("rec", 0);
    std::ofstream(chunk, std::ios::binary) << quilm::chunking::encode_wav_pcm16(speech, rate);

    // The only allowed folder is the recorder folder, which holds the chunk, so a successful run
    // also deletes it.
    auto text = quilm::whisper::transcribe_and_cleanup(chunk, {res.recorder()}, *located);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "");
    EXPECT_FALSE(fs::exists(chunk));
}

} // namespace
