// The real streaming recogniser as a child program: standard output piped to the reader,
// standard error to the null device so it can never fill up and stall the child.
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "whisper_stream/live_stream.hpp"

namespace quilm::whisper_stream {

namespace {

class PipeLines : public LineSource {
public:
    explicit PipeLines(core::PipeReader pipe) : pipe_(std::move(pipe)) {}
    Status read_line(std::string& line) override {
        auto r = pipe_.read_line();
        if (!r)
            return Status::End;
        if (!*r)
            return Status::End;
        if (!core::is_valid_utf8(**r))
            return Status::Invalid;
        line = std::move(**r);
        return Status::Line;
    }

private:
    core::PipeReader pipe_;
};

class ChildHandle : public StreamChild {
public:
    explicit ChildHandle(core::Child child) : child_(std::move(child)) {}
    void terminate_and_wait() override {
        (void)child_.kill();
        (void)child_.wait();
    }

private:
    core::Child child_;
};

} // namespace

StreamLauncher process_stream_launcher() {
    return [](const std::filesystem::path& program,
              const std::vector<std::string>& args) -> std::expected<StartedStream, std::string> {
        core::ProcessCommand command(program);
        for (const auto& a : args)
            command.arg(std::string_view(a));
        command.stdin_mode(core::Stdio::Inherit)
            .stdout_mode(core::Stdio::Pipe)
            .stderr_mode(core::Stdio::Null)
            .no_window();
        auto child = core::Child::start(command);
        if (!child)
            return std::unexpected(child.error());
        StartedStream started;
        if (auto out = child->take_stdout())
            started.output = std::make_unique<PipeLines>(std::move(*out));
        started.child = std::make_unique<ChildHandle>(std::move(*child));
        return started;
    };
}

} // namespace quilm::whisper_stream
