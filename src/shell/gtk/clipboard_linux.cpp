// The clipboard writer: the text becomes the CLIPBOARD selection and the PRIMARY one,
// owned by this program (GTK answers other programs' requests for them) until another
// program takes them. Terminals such as xterm paste only PRIMARY (with Shift+Insert).
// When the program ends, GTK hands the CLIPBOARD text to the desktop's clipboard manager,
// where there is one, so a dictation copied just before a quit stays on the clipboard.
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
        for (GdkAtom selection : {GDK_SELECTION_CLIPBOARD, GDK_SELECTION_PRIMARY})
            gtk_clipboard_set_text(gtk_clipboard_get(selection), text->data(),
                                   static_cast<gint>(text->size()));
        gtk_clipboard_set_can_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), nullptr, 0);
        call.responder.resolve(nullptr);
    }
};

} // namespace

std::unique_ptr<PlatformService> make_clipboard_service() {
    return std::make_unique<ClipboardService>();
}

} // namespace quilm::shell
