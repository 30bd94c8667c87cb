// Capture through a real PulseAudio server: an isolated one from
// tests/support/quilm_desktop/pulse.py whose default source is a virtual microphone playing a WAV
// file.
#include "audio/capture.hpp"
#include "audio/pulse_connection.hpp"
#include "audio/sound_player.hpp"
#include "core/log.hpp"
#include "recording/microphone.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quilm::recording {
namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(QUILM_SOURCE_DIR) + "/tests/support/quilm_desktop/pulse.py";

// Longer than the script's own deadlines (a play waits up to the file's length and 30 s).
constexpr std::chrono::seconds kScriptLimit(90);

struct Wav {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<float> mono; // 16-bit PCM as floats (x / 32768), channels averaged
};

// Reads a 16-bit PCM WAV file, walking its RIFF blocks.
Wav read_wav(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) {
        return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
    };
    Wav wav;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            wav.channels = u16(at + 10);
            wav.rate = u32(at + 12);
        } else if (id == "data") {
            const std::size_t frames = size / 2 / wav.channels;
            for (std::size_t k = 0; k < frames; ++k) {
                float sum = 0;
                for (std::size_t c = 0; c < wav.channels; ++c)
                    sum += static_cast<std::int16_t>(u16(at + 8 + 2 * (k * wav.channels + c))) /
                           32768.0f;
                wav.mono.push_back(sum / wav.channels);
            }
        }
        at += 8 + size + (size & 1);
    }
    return wav;
}

// Pearson correlation of the source with the capture at its best alignment: the first
// audible sample of each gives the rough offset, a small search around it the exact one.
double best_correlation(const std::vector<float>& source, const std::vector<float>& captured) {
    auto first_loud = [](const std::vector<float>& v) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (std::fabs(v[i]) > 0.01f)
                return static_cast<long>(i);
        return -1L;
    };
    const long s0 = first_loud(source), c0 = first_loud(captured);
    if (s0 < 0 || c0 < 0)
        return 0.0;
    double best = -1.0;
    for (long lag = c0 - s0 - 64; lag <= c0 - s0 + 64; ++lag) {
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        std::size_t n = 0;
        for (std::size_t i = 0; i < source.size(); ++i) {
            const long j = static_cast<long>(i) + lag;
            const double x = source[i];
            const double y = j >= 0 && j < static_cast<long>(captured.size()) ? captured[j] : 0.0;
            sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y, ++n;
        }
        const double cov = sxy - sx * sy / n;
        const double var = (sxx - sx * sx / n) * (syy - sy * sy / n);
        if (var > 0)
            best = std::max(best, cov / std::sqrt(var));
    }
    return best;
}

// One isolated server for one test, stopped (and its folder removed) when it goes.
class PulseServer {
public:
    PulseServer(int rate, int channels, const std::string& format) {
        std::string out;
        if (!script({"start", dir_.path.string(), std::to_string(rate), std::to_string(channels),
                     format, std::to_string(::getpid())},
                    &out))
            return;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
        started_ = true;
    }
    ~PulseServer() {
        (void)script({"stop", dir_.path.string()});
        ::unsetenv("PULSE_SERVER");
    }
    bool started() const { return started_; }
    const fs::path& dir() const { return dir_.path; }
    bool play(const fs::path& wav) const {
        return script({"play", dir_.path.string(), wav.string()});
    }
    bool kill() const { return script({"kill", dir_.path.string()}); }
    bool pause() const { return script({"pause", dir_.path.string()}); }
    bool resume() const { return script({"resume", dir_.path.string()}); }

private:
    // Runs one operation of tests/support/quilm_desktop/pulse.py; true when it succeeded.
    static bool script(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {"/usr/bin/python3", kScript});
        return test::run_program(args, out, kScriptLimit) == 0;
    }

    test::TempDir dir_{"pulse"};
    bool started_ = false;
};

struct Capture {
    std::uint32_t rate = 0;
    std::vector<float> samples;
    bool ended = false; // the end marker arrived
};

// Captures the default source while `during` runs, then stops.
template <class F> Capture capture_while(F&& during, InputEndedCallback on_input_ended = {}) {
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    auto handle = start_microphone(std::move(tx), audio::make_platform_capture_host(),
                                   std::move(on_input_ended));
    EXPECT_TRUE(handle) << (handle ? "" : handle.error());
    Capture capture;
    if (!handle)
        return capture;
    capture.rate = handle->sample_rate;
    during();
    stop_microphone(std::move(handle->stop_tx), std::move(handle->microphone_thread));
    using Status = core::Receiver<audio::SampleMessage>::Status;
    for (;;) {
        audio::SampleMessage message;
        const Status status = rx.recv_for(std::chrono::seconds(10), message);
        if (status == Status::Timeout)
            ADD_FAILURE() << "the microphone sent neither samples nor its end within 10 s";
        if (status != Status::Value)
            break;
        if (!message) {
            capture.ended = true;
            break;
        }
        capture.samples.insert(capture.samples.end(), message->begin(), message->end());
    }
    return capture;
}

TEST(PulseCapture, VirtualMicrophoneComesBackAtTheSourceRate) {
    const fs::path jfk = fs::path(QUILM_FIXTURES_DIR) / "jfk.wav";
    struct Case {
        int rate;
        int channels;
        const char* format;
    };
    for (const Case c : {Case{16000, 1, "s16le"}, Case{48000, 2, "float32le"}}) {
        SCOPED_TRACE(fmt::format("{} Hz, {} channel(s), {}", c.rate, c.channels, c.format));
        PulseServer server(c.rate, c.channels, c.format);
        ASSERT_TRUE(server.started());
        fs::path played = jfk;
        if (c.rate != 16000 || c.channels != 1) {
            played = server.dir() / "played.wav";
            ASSERT_EQ(test::run_program({"sox", jfk.string(), "-r", std::to_string(c.rate), "-c",
                                         std::to_string(c.channels), "-b", "16", played.string()},
                                        nullptr, kScriptLimit),
                      0);
        }
        const Wav source = read_wav(played);
        ASSERT_EQ(source.rate, static_cast<std::uint32_t>(c.rate));

        auto capture = capture_while([&] {
            ASSERT_TRUE(server.play(played));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        EXPECT_EQ(capture.rate, static_cast<std::uint32_t>(c.rate));
        EXPECT_TRUE(capture.ended);
        EXPECT_GE(capture.samples.size(), source.mono.size());
        EXPECT_GT(best_correlation(source.mono, capture.samples), 0.99);
    }
}

TEST(PulseCapture, NoServerMeansNoDefaultDevice) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quilm/native", 1);
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    auto handle = start_microphone(std::move(tx), audio::make_platform_capture_host());
    ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "No default input device available");
}

// The Permissions page's check: what a recording could capture from, without opening it.
TEST(PulseCapture, InputCheckTellsNoServerFromAServerWithAMicrophoneAndAHungOne) {
    using namespace std::chrono_literals;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quilm/native", 1);
    auto none = microphone_input(*audio::make_platform_capture_host());
    ::unsetenv("PULSE_SERVER");
    EXPECT_EQ(none.status, "no-sound-server");
    EXPECT_FALSE(none.error);

    PulseServer server(16000, 1, "s16le");
    ASSERT_TRUE(server.started());
    auto available = microphone_input(*audio::make_platform_capture_host());
    EXPECT_EQ(available.status, "available");
    EXPECT_FALSE(available.error);

    ASSERT_TRUE(server.pause());
    auto hung = microphone_input(*audio::make_platform_capture_host(500ms));
    ASSERT_TRUE(server.resume());
    EXPECT_EQ(hung.status, "sound-server-error");
    EXPECT_EQ(hung.error, "A backend-specific error has occurred: the sound server did not answer "
                          "within 500 ms (connecting)");
}

// A server that is alive but answers nothing (stopped with SIGSTOP) fails the start
// within the answer limit with an error that says what went unanswered, so the recording
// lock held around the start is held for that long at most.
TEST(PulseCapture, AServerThatDoesNotAnswerFailsTheStartInTime) {
    using namespace std::chrono_literals;
    PulseServer server(16000, 1, "s16le");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.pause());
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    const auto started = std::chrono::steady_clock::now();
    auto handle = start_microphone(std::move(tx), audio::make_platform_capture_host(500ms));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(server.resume());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "A backend-specific error has occurred: the sound server did not "
                              "answer within 500 ms (connecting)");
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(rx.recv().has_value());

    // Once it answers again, the start succeeds.
    auto capture = capture_while([] { std::this_thread::sleep_for(100ms); });
    EXPECT_TRUE(capture.ended);
}

// A socket that is listened on but never accepts, its backlog filled: every further
// connect is refused at once, as by a hung server that many clients wait for.
class FullBacklog {
public:
    FullBacklog() {
        path_ = dir_.path / "native";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0)
            return;
        for (int tries = 0; tries < 64; ++tries) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                full_ = errno == EAGAIN;
                ::close(fd);
                return;
            }
            waiting_.push_back(fd);
        }
    }
    ~FullBacklog() {
        for (int fd : waiting_)
            ::close(fd);
        ::close(listener_);
    }
    bool full() const { return full_; }
    std::string server() const { return "unix:" + path_.string(); }

private:
    test::TempDir dir_{"backlog"};
    fs::path path_;
    int listener_ = -1;
    std::vector<int> waiting_;
    bool full_ = false;
};

// A hung server whose backlog is full refuses the connect at once, which the library
// reports like a missing server; it is a server that does not answer, for the check and
// for the start alike.
TEST(PulseCapture, AHungServerWithAFullBacklogIsOneThatDoesNotAnswer) {
    using namespace std::chrono_literals;
    FullBacklog hung;
    ASSERT_TRUE(hung.full());
    ::setenv("PULSE_SERVER", hung.server().c_str(), 1);
    auto checked = microphone_input(*audio::make_platform_capture_host(500ms));
    auto [tx, rx] = core::make_channel<audio::SampleMessage>();
    auto handle = start_microphone(std::move(tx), audio::make_platform_capture_host(500ms));
    ::unsetenv("PULSE_SERVER");
    const std::string no_answer = "A backend-specific error has occurred: the sound server did "
                                  "not answer within 500 ms (connecting)";
    EXPECT_EQ(checked.status, "sound-server-error");
    EXPECT_EQ(checked.error, no_answer);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), no_answer);
}

// The answer limit is one deadline for every try of the connect: a try after a full
// backlog gets only what is left of it, never the whole limit again.
TEST(PulseConnection, EveryTryOfTheConnectSharesOneDeadline) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> deadlines;
    const auto before = Clock::now();
    auto opened = audio::Connection::open(
        500ms,
        [&](std::chrono::milliseconds limit, Clock::time_point deadline,
            bool& full) -> std::expected<std::shared_ptr<audio::Connection>, std::string> {
            EXPECT_EQ(limit, 500ms);
            deadlines.push_back(deadline);
            // Twice a full backlog, then a server that takes the connect and does not
            // answer until the deadline.
            if (deadlines.size() <= 2) {
                full = true;
                return nullptr;
            }
            return std::unexpected(std::string("no answer"));
        });
    const auto after = Clock::now();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "no answer");
    ASSERT_EQ(deadlines.size(), 3u);
    EXPECT_EQ(deadlines[1], deadlines[0]);
    EXPECT_EQ(deadlines[2], deadlines[0]);
    EXPECT_GE(deadlines[0], before + 500ms);
    EXPECT_LE(deadlines[0], after + 500ms);

    // A backlog that stays full: the tries end once the deadline has passed.
    std::size_t tries = 0;
    Clock::time_point shared{};
    auto full_to_the_end = audio::Connection::open(
        50ms,
        [&](std::chrono::milliseconds, Clock::time_point deadline,
            bool& full) -> std::expected<std::shared_ptr<audio::Connection>, std::string> {
            if (tries++ == 0)
                shared = deadline;
            EXPECT_EQ(deadline, shared);
            full = true;
            return nullptr;
        });
    ASSERT_FALSE(full_to_the_end);
    EXPECT_EQ(full_to_the_end.error(), "A backend-specific error has occurred: the sound server "
                                       "did not answer within 50 ms (connecting)");
    EXPECT_GE(Clock::now(), shared);
}

// A source in a format the capture does not take as it is (24-bit, byte-swapped, A-law,
// µ-law) records all the same, at its own rate: the server converts it.
TEST(PulseCapture, SourcesInFormatsTheServerConvertsRecord) {
    const fs::path jfk = fs::path(QUILM_FIXTURES_DIR) / "jfk.wav";
    for (const char* format : {"s24le", "s24-32le", "s16be", "float32be", "alaw", "ulaw"}) {
        SCOPED_TRACE(format);
        PulseServer server(16000, 1, format);
        ASSERT_TRUE(server.started());
        // Three seconds of speech are enough to compare.
        const fs::path played = server.dir() / "played.wav";
        ASSERT_EQ(test::run_program({"sox", jfk.string(), played.string(), "trim", "0", "3"},
                                    nullptr, kScriptLimit),
                  0);
        const Wav source = read_wav(played);
        auto capture = capture_while([&] {
            ASSERT_TRUE(server.play(played));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        EXPECT_EQ(capture.rate, 16000u);
        EXPECT_TRUE(capture.ended);
        EXPECT_GE(capture.samples.size(), source.mono.size());
        EXPECT_GT(best_correlation(source.mono, capture.samples), 0.99);
    }
}

TEST(PulseCapture, ServerDyingMidRecordingIsLoggedAndTheStopCompletes) {
    std::mutex mutex;
    std::vector<std::string> errors;
    core::set_log_observer([&](core::Level level, std::string_view, std::string_view message) {
        std::lock_guard lock(mutex);
        if (level == core::Level::Error)
            errors.emplace_back(message);
    });
    // The end of the input is told with the seconds heard before it.
    std::vector<std::pair<double, std::string>> told;
    Capture capture;
    {
        PulseServer server(16000, 1, "s16le");
        ASSERT_TRUE(server.started());
        capture = capture_while(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ASSERT_TRUE(server.kill());
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            },
            [&](double seconds, const std::string& error) {
                std::lock_guard lock(mutex);
                told.emplace_back(seconds, error);
            });
        EXPECT_TRUE(capture.ended);
    }
    core::set_log_observer(nullptr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[recording] input stream error: ", 0), 0u) << errors[0];
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ("[recording] input stream error: " + told[0].second, errors[0]);
    EXPECT_DOUBLE_EQ(told[0].first, static_cast<double>(capture.samples.size()) / 16000);
}

// A sound is handed to the server whole before its first sample sounds: with a sink that
// plays nothing (suspended), the stream still takes all of it. A stream that takes only
// part waits for room while it plays, and on a busy machine a late write is a gap in the
// sound as heard.
TEST(PulseSound, TakesTheWholeSoundBeforeAnySampleSounds) {
    using namespace std::chrono_literals;
    PulseServer server(44100, 1, "s16le");
    ASSERT_TRUE(server.started());
    ASSERT_EQ(test::run_program({"/usr/bin/pactl", "suspend-sink", "quilm_mic", "1"}), 0);
    for (const int millis : {20, 400, 2000}) {
        audio::PcmSound sound{44100, 1, 16, std::string(44100 * 2 * millis / 1000, '\x10')};
        auto stream = audio::open_pulse_sound_stream(sound, 2000ms);
        ASSERT_TRUE(stream) << stream.error();
        auto written = (*stream)->write(sound.frames);
        EXPECT_TRUE(written) << millis << " ms: " << (written ? "" : written.error());
    }
}

// The end of a sound is told when it has been heard, not when the sink's latency has
// passed as well: on a sink that nobody asks for a short latency (a virtual one renders
// two seconds ahead then) the start sound (0.36 s) is told ended well before the front
// end's one-second cap, each time.
TEST(PulseSound, TellsTheEndOfTheSoundOnceHeard) {
    using namespace std::chrono_literals;
    PulseServer server(44100, 1, "s16le");
    ASSERT_TRUE(server.started());
    ASSERT_EQ(test::run_program({"/usr/bin/pactl", "load-module", "module-null-sink",
                                 "sink_name=speakers", "rate=44100", "channels=1"}),
              0);
    ASSERT_EQ(test::run_program({"/usr/bin/pactl", "set-default-sink", "speakers"}), 0);
    std::ifstream in(std::string(QUILM_SOURCE_DIR) + "/frontend/public/sounds/start.wav",
                     std::ios::binary);
    auto sound = audio::parse_wav(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(sound) << sound.error();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto stream = audio::open_pulse_sound_stream(*sound, 5000ms);
        ASSERT_TRUE(stream) << stream.error();
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE((*stream)->write(sound->frames));
        auto heard = (*stream)->drain([] { return false; });
        const auto took = std::chrono::steady_clock::now() - begun;
        ASSERT_TRUE(heard) << heard.error();
        EXPECT_TRUE(*heard);
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 1000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took);
        stream->reset();
        // A user's pause between dictations, in which the sink goes back to its long blocks.
        std::this_thread::sleep_for(300ms);
    }
}

} // namespace
} // namespace quilm::recording
