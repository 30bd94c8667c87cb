// Desktop notifications: "plugin:notification|notify" {options: {title, body}} shows one
// notification through the desktop's notification server. The front end decides when to
// notify; this side only shows what it is given and says when it could not.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/platform_service.hpp"

namespace quilm::shell {

// Plain text, bounded (see `plain_notification_text`).
struct Notification {
    std::string title;
    std::string body;
};

// What a notification shows at most, in characters: a title is a line, a body a few.
inline constexpr std::size_t kNotificationTitleLimit = 200;
inline constexpr std::size_t kNotificationBodyLimit = 1000;

// A notification's text as the plain text it is: control characters are dropped but the
// line breaks (CR LF and a lone CR become LF; a tab becomes a space, NUL and the rest go),
// an invalid UTF-8 sequence becomes U+FFFD, and a text longer than `limit` characters is
// cut at a character boundary and ends with "…" (the limit counts it). Only the bytes up
// to the cut are read, so a huge text costs no more than a short one.
std::string plain_notification_text(std::string_view text, std::size_t limit);

// The plain text for a server that reads the body as markup (its capabilities name
// "body-markup"): & < > " and ' as entities, so nothing in it is a tag or an entity.
std::string markup_escaped(std::string_view text);

// Called once with the outcome of one notification: nothing, or why it was not shown.
using NotifyDone = std::function<void(std::expected<void, std::string>)>;

// The desktop's notification server. One implementation per platform
// (gtk/notifier_linux.cpp) and a fake for tests (fake_notifier.hpp).
class Notifier {
public:
    virtual ~Notifier() = default;
    // Asks for the notification on the main thread and returns at once; `done` runs on
    // the main thread when the server has answered, or when it could not be reached.
    virtual void show(const Notification& notification, NotifyDone done) = 0;
};

// How long a notification waits for the session bus and the server's answer: a running
// server answers in milliseconds, so only one that hangs meets it.
inline constexpr std::chrono::milliseconds kNotificationAnswerLimit{5000};

// The freedesktop notification server (org.freedesktop.Notifications on the session
// bus). Without a session bus or a server, each notification fails with the reason.
std::shared_ptr<Notifier> make_desktop_notifier();

// "notification": notify {options: {title, body?}} shows the title and the body as plain
// text within their limits, and resolves with null once the server showed it, rejects with
// "Notification not shown: {reason}" (also written to the log as a warning) when it could not.
// Every other command of the service is not supported.
std::unique_ptr<PlatformService> make_notification_service(std::shared_ptr<Notifier> notifier);

} // namespace quilm::shell
