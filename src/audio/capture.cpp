/*
 * Gives the names and byte sizes of the sample formats and the texts of two backend errors. It
 * also keeps one process-wide capture host behind a mutex. That host is built from the platform on
 * first demand, or replaced through set_default_capture_host.
 */
#include "audio/capture.hpp"

#include <fmt/format.h>
#include <mutex>

namespace quilm::audio {

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8:
        return "I8";
    case SampleFormat::I16:
        return "I16";
    case SampleFormat::I32:
        return "I32";
    case SampleFormat::I64:
        return "I64";
    case SampleFormat::U8:
        return "U8";
    case SampleFormat::U16:
        return "U16";
    case SampleFormat::U32:
        return "U32";
    case SampleFormat::U64:
        return "U64";
    case SampleFormat::F32:
        return "F32";
    case SampleFormat::F64:
        return "F64";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

std::size_t sample_size(SampleFormat format) {
    switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
        return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
        return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
        return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
        return 8;
    }
    // Same fallback as above: a value outside the enumerators counts as one byte.
    return 1;
}

std::string backend_error_text(std::string_view description) {
    return fmt::format("A backend-specific error has occurred: {}", description);
}

std::string unsupported_format_text(std::string_view format_name) {
    return fmt::format("Unsupported sample format {}", format_name);
}

namespace {
std::mutex host_mutex;
std::shared_ptr<CaptureHost> installed_host;
} // namespace

std::shared_ptr<CaptureHost> default_capture_host() {
    std::lock_guard lock(host_mutex);
    // This also runs after set_default_capture_host(nullptr), so the next call builds a fresh
    // platform host.
    if (!installed_host)
        installed_host = make_platform_capture_host();
    return installed_host;
}

void set_default_capture_host(std::shared_ptr<CaptureHost> host) {
    std::lock_guard lock(host_mutex);
    // Callers that already hold the previous host keep it; only later calls of
    // default_capture_host see the new one.
    installed_host = std::move(host);
}

} // namespace quilm::audio
