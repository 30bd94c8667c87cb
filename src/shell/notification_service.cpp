#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/log.hpp"
#include "shell/notifications.hpp"

namespace quilm::shell {

namespace {

constexpr std::string_view kLogTarget = "quilm_shell::notification";

// The options as the reader reads a struct: `title` a string, `body` a string or absent.
core::Read<Notification> read_notification(const core::Json& options) {
    if (!options.is_object())
        return std::unexpected(core::invalid_type(options, "struct Options"));
    Notification notification;
    auto title = options.find("title");
    if (title == options.end())
        return std::unexpected(core::missing_field("title"));
    auto title_text = core::read_string(*title);
    if (!title_text)
        return std::unexpected(title_text.error());
    notification.title = std::move(*title_text);
    if (auto body = options.find("body"); body != options.end()) {
        auto body_text = core::read_optional<std::string>(*body, core::read_string);
        if (!body_text)
            return std::unexpected(body_text.error());
        notification.body = body_text->value_or("");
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
        auto responder = std::make_shared<core::Responder>(std::move(call.responder));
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

std::unique_ptr<PlatformService> make_notification_service(std::shared_ptr<Notifier> notifier) {
    return std::make_unique<NotificationService>(std::move(notifier));
}

} // namespace quilm::shell
