// The clipboard writer: the text becomes the CLIPBOARD selection, owned by this program
// (GTK answers other programs' requests for it) for as long as it runs.
#include <gtk/gtk.h>

#include "shell/desktop_services.hpp"

namespace quilm::shell {

namespace {

class ClipboardService : public PlatformService {
public:
    std::string_view name() const override { return "clipboard-manager"; }
    void invoke(ServiceCall& call) override {
        if (call.command != "write_text")
            return call.responder.reject(unsupported_text(call.full_name));
        auto text = call.arg("text", core::read_string);
        if (!text)
            return call.responder.reject(text.error());
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
        call.responder.resolve(nullptr);
    }
};

} // namespace

std::unique_ptr<PlatformService> make_clipboard_service() {
    return std::make_unique<ClipboardService>();
}

} // namespace quilm::shell
