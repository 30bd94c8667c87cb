/*
 * Runs one libcurl transfer per request through perform. perform allows https only, caps redirects
 * and sets timeouts, a size limit and the given headers. Body bytes flow through on_data into a
 * Transfer, either appended to text or written to a file. The progress callback ends transfers
 * that a SpeedWindow judges too slow. perform maps the Transfer's flags to messages in a fixed
 * order. An exception thrown in a callback is rethrown once libcurl has returned. http_get_text
 * and http_download only prepare the Transfer and read back its result.
 */
#include "updater/http.hpp"

#include <algorithm>
#include <cerrno>
#include <curl/curl.h>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace quilm::updater {

namespace {

struct EasyCloser {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCloser {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The shared state between perform and the callbacks, passed as libcurl's user pointer. It lives
// on the caller's stack for one transfer.
struct Transfer {
    CURL* curl = nullptr;
    const HttpLimits* limits = nullptr;
    std::uint64_t received = 0;
    bool too_large = false;
    std::optional<SpeedWindow> speed;
    bool too_slow = false;
    std::string text; // for a text request
    int file = -1;    // for a download
    const DownloadEvents* events = nullptr;
    bool started = false;
    bool write_failed = false;
    // What a callback threw: kept here, since it must not cross libcurl's C frames, and
    // thrown again once the transfer has returned.
    std::exception_ptr thrown;

    void start() {
        // The started event fires only once, and only for downloads, which have events set.
        if (started || !events)
            return;
        started = true;
        curl_off_t length = -1;
        // libcurl reports -1 when the length is unknown, which becomes nullopt.
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (events->started)
            events->started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
};

std::size_t take_data(Transfer* t, char* data, std::size_t n) {
    t->received += n;
    // Counted before any write, so the chunk that crosses the limit is dropped whole. Returning 0
    // makes libcurl abort, and too_large tells that abort apart from other failures.
    if (t->received > t->limits->max_bytes) {
        t->too_large = true;
        return 0;
    }
    if (t->file >= 0) {
        t->start();
        // The loop finishes partial writes and retries on EINTR. A write of 0 counts as failure,
        // so the loop cannot spin.
        for (std::size_t at = 0; at < n;) {
            ssize_t wrote = ::write(t->file, data + at, n - at);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                t->write_failed = true;
                return 0;
            }
            at += static_cast<std::size_t>(wrote);
        }
        // The chunk is reported only after all n bytes are on disk.
        if (t->events && t->events->chunk)
            t->events->chunk(n);
    } else {
        t->text.append(data, n);
    }
    return n;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return take_data(t, data, size * count);
    } catch (...) {
        t->thrown = std::current_exception();
        return 0; // ends the transfer
    }
}

// The four byte counts are unused. Speed is judged from the Transfer's own received count.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl calls this about once a second even while nothing comes.
    if (t->speed && t->speed->too_slow(SpeedWindow::Clock::now(), t->received)) {
        t->too_slow = true;
        return 1; // ends the transfer
    }
    return 0;
}

// CR, LF or NUL would split or cut the header line.
bool valid_header_text(const std::string& text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

// Names must be visible ASCII without a colon. For example, "X Token" fails because of its space.
bool valid_header_name(const std::string& name) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == ':')
            return false;
    return true;
}

std::expected<void, std::string> perform(const std::string& url, const Headers& headers,
                                         const HttpLimits& limits, Transfer& t) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // curl_global_init runs once per process; call_once makes that hold across threads.
    std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
    if (!curl)
        return std::unexpected("cannot start an HTTP request");
    std::unique_ptr<curl_slist, ListCloser> list;
    for (const auto& [name, value] : headers) {
        if (!valid_header_name(name) || !valid_header_text(value))
            return std::unexpected(fmt::format("invalid request header {}", name));
        // The returned head becomes the new owner. On failure the old list remains owned by `list`
        // and is freed.
        curl_slist* grown =
            curl_slist_append(list.get(), fmt::format("{}: {}", name, value).c_str());
        if (!grown)
            return std::unexpected("cannot build the request headers");
        (void)list.release();
        list.reset(grown);
    }
    // Starts empty, so a failure with no message falls back to curl_easy_strerror.
    char error[CURL_ERROR_SIZE] = "";
    t.curl = curl.get();
    t.limits = &limits;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // HTTP answers of 400 and above become transfer errors.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Stops libcurl from using signals for its timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.total_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stalled_seconds);
    // Refuses early when the server announces a larger length. take_data catches bodies that
    // announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // A negative byte rate becomes 0, which never counts as too slow.
    t.speed.emplace(static_cast<std::uint64_t>(std::max(limits.low_speed_bytes, 0L)),
                    std::chrono::seconds(limits.stalled_seconds), SpeedWindow::Clock::now());
    // Needed for libcurl to call the progress function at all.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode code = curl_easy_perform(c);
    // The callback's exception reaches the caller instead of the write error it caused.
    if (t.thrown)
        std::rethrow_exception(t.thrown);
    if (code != CURLE_OK) {
        // Checked in this order because one abort can set several flags.
        if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
            return std::unexpected(
                fmt::format("{}: the answer is larger than {} bytes", url, limits.max_bytes));
        if (t.write_failed)
            return std::unexpected(fmt::format("{}: cannot write the download", url));
        // In libcurl's words for its own low-speed limit.
        if (t.too_slow)
            return std::unexpected(fmt::format(
                "{}: Operation too slow. Less than {} bytes/sec transferred the last {} seconds",
                url, limits.low_speed_bytes, limits.stalled_seconds));
        return std::unexpected(
            fmt::format("{}: {}", url, error[0] ? error : curl_easy_strerror(code)));
    }
    return {};
}

} // namespace

// least_ is the byte count a whole window must bring. For example, kPackageLimits gives 1024 × 30
// = 30720. A negative window counts as 0.
SpeedWindow::SpeedWindow(std::uint64_t bytes_per_second, std::chrono::seconds window,
                         Clock::time_point start)
    : least_(bytes_per_second * static_cast<std::uint64_t>(std::max<long>(window.count(), 0))),
      window_(window), samples_{{start, 0}} {}

bool SpeedWindow::too_slow(Clock::time_point now, std::uint64_t received) {
    // A sample every quarter second at most keeps the list short however often libcurl
    // calls; the window's start is judged by the sample at or just before it.
    if (now - samples_.back().at >= std::chrono::milliseconds(250))
        samples_.push_back({now, received});
    const Clock::time_point from = now - window_;
    // The front sample is newer than the window's start, so a full window has not yet been seen.
    if (samples_.front().at > from)
        return false; // not a whole window yet
    // Keeps the last sample at or before `from` as the window's baseline.
    while (samples_.size() > 1 && samples_[1].at <= from)
        samples_.pop_front();
    // For example, a 30 s window needing 30720 bytes: a baseline of 100000 bytes at 10 s and
    // 120000 at 41 s gives 20000, which is too slow.
    return received - samples_.front().received < least_;
}

std::expected<std::string, std::string>
http_get_text(const std::string& url, const Headers& headers, const HttpLimits& limits) {
    Transfer t;
    if (auto done = perform(url, headers, limits, t); !done)
        return std::unexpected(done.error());
    return std::move(t.text);
}

std::expected<void, std::string> http_download(const std::string& url, const Headers& headers,
                                               int file, const HttpLimits& limits,
                                               const DownloadEvents& events) {
    Transfer t;
    t.file = file;
    t.events = &events;
    if (auto done = perform(url, headers, limits, t); !done)
        return std::unexpected(done.error());
    // Fires started for an empty body that never reached on_data. Otherwise it does nothing.
    t.start();
    return {};
}

} // namespace quilm::updater
