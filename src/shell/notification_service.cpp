/*
 * Serves the "notify" command. The options argument is read into a Notification, and both its
 * title and body pass through plain_notification_text, each with its own limit. The Notifier then
 * shows it, and its later outcome is logged and resolves or rejects the call. markup_escaped is a
 * separate step for servers that read the body as markup.
 */
#include <algorithm>
#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "shell/notifications.hpp"

namespace quilm::shell {

namespace {

constexpr std::string_view kLogTarget = "quilm_shell::notification";

// Reads the text where it lies in the call and keeps only what is shown: a huge text is
// never copied.
core::Read<std::string> read_shown_text(const core::Json& v, std::size_t limit) {
    // A non-string takes its error from core::read_string, the same text the reader gives
    // elsewhere; a string is read by reference, so only the part up to the limit is copied.
    if (!v.is_string())
        return std::unexpected(core::read_string(v).error());
    return plain_notification_text(v.get_ref<const std::string&>(), limit);
}

// The options as the reader reads a struct: `title` a string, `body` a string or absent.
core::Read<Notification> read_notification(const core::Json& options) {
    if (!options.is_object())
        return std::unexpected(core::invalid_type(options, "struct Options"));
    Notification notification;
    auto title = options.find("title");
    if (title == options.end())
        return std::unexpected(core::missing_field("title"));
    // The title is required and an absent one is an error, while a body may be absent or null and
    // then stays empty.
    auto title_text = read_shown_text(*title, kNotificationTitleLimit);
    if (!title_text)
        return std::unexpected(title_text.error());
    // A title is one line: the server shows it so, and the log's line names it.
    std::replace(title_text->begin(), title_text->end(), '\n', ' ');
    notification.title = std::move(*title_text);
    if (auto body = options.find("body"); body != options.end() && !body->is_null()) {
        auto body_text = read_shown_text(*body, kNotificationBodyLimit);
        if (!body_text)
            return std::unexpected(body_text.error());
        notification.body = std::move(*body_text);
    }
    return notification;
}

class NotificationService : public PlatformService {
public:
    explicit NotificationService(std::shared_ptr<Notifier> notifier)
        : notifier_(std::move(notifier)) {}

    std::string_view name() const override { return "notification"; }

    void invoke(ServiceCall& call) override {
        if (call.command != "notify" || !notifier_)
            return call.responder.reject(unsupported_text(call.full_name));
        auto notification = call.arg("options", read_notification);
        if (!notification)
            return call.responder.reject(notification.error());
        // The callback answers after invoke has returned, so it must own the responder; holding it
        // through a shared pointer keeps the lambda copyable, as a std::function such as
        // NotifyDone needs.
        auto responder = std::make_shared<core::Responder>(std::move(call.responder));
        // The title is copied into the callback for the log line, since the notification itself is
        // only borrowed by show.
        notifier_->show(*notification, [responder, title = notification->title](
                                           std::expected<void, std::string> shown) {
            if (shown) {
                core::log_info(kLogTarget, "[notification] shown: {}", title);
                return responder->resolve(nullptr);
            }
            core::log_warn(kLogTarget, "[notification] not shown: {}", shown.error());
            responder->reject(fmt::format("Notification not shown: {}", shown.error()));
        });
    }

private:
    std::shared_ptr<Notifier> notifier_;
};

} // namespace

// Walks the text one UTF-8 character at a time and counts only characters it keeps; cut_at records
// where the limit-th kept character began, so a cut can put the ellipsis in its place.
std::string plain_notification_text(std::string_view text, std::size_t limit) {
    constexpr std::string_view kEllipsis = "\u2026";
    constexpr std::string_view kReplacement = "\uFFFD";
    std::string shown;
    std::size_t count = 0;
    // The length of `shown` before its last character that fits beside the ellipsis.
    std::size_t cut_at = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const core::Utf8Char c = core::decode_utf8_at(text, pos);
        std::string_view piece = c.valid ? text.substr(pos, c.length) : kReplacement;
        pos += c.length;
        // CR LF is taken as one character, so "a\r\nb" gives "a\nb" and counts three characters,
        // not four.
        if (c.code_point == '\r') {
            if (pos < text.size() && text[pos] == '\n')
                ++pos;
            piece = "\n";
        } else if (c.code_point == '\t') {
            piece = " ";
        } else if ((c.code_point < 0x20 && c.code_point != '\n') ||
                   (c.code_point >= 0x7F && c.code_point < 0xA0)) {
            continue;
        }
        // With limit 3, "abcd" keeps a and b, records cut_at 2 before c, keeps c, then meets d
        // with count 3 and returns "ab…", three characters; "abc" ends the loop and comes back
        // whole with no ellipsis.
        if (count == limit) {
            // One character more than fits: the text goes on past the cut.
            shown.resize(cut_at);
            // With limit 0, any kept character yields an empty string with no ellipsis.
            if (limit > 0)
                shown += kEllipsis;
            return shown;
        }
        if (count + 1 == limit)
            cut_at = shown.size();
        shown += piece;
        ++count;
    }
    return shown;
}

// Works byte by byte, which is enough because every byte of a multi-byte UTF-8 character is 0x80
// or above and never matches these ASCII characters.
std::string markup_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::unique_ptr<PlatformService> make_notification_service(std::shared_ptr<Notifier> notifier) {
    return std::make_unique<NotificationService>(std::move(notifier));
}

} // namespace quilm::shell
