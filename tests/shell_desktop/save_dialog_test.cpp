// The GTK save dialog in a private X session: the test answers the dialog from a timer on
// the main loop, as a user would, and checks what the shell hands back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <gtk/gtk.h>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "shell/gtk/save_dialog_linux.hpp"
#include "shell/main_thread.hpp"
#include "shell/save_dialog.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_session.hpp"

// Xlib's macros must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

using quilm::test::TempDir;
using namespace quilm;

namespace {

struct Seen {
    std::string title;
    std::string folder;
    std::string name;
    bool modal = false;
    std::vector<std::string> filters;
    GdkRectangle frame{};     // the dialog's window as shown
    GdkRectangle work_area{}; // of the monitor it is on
};

struct Answer {
    gint response;
    std::filesystem::path folder;
    std::string name;
    Seen seen;
    bool recorded = false;
    int ticks = 0;
    int filter = 0; // the filter chosen before the answer, by its place in the list
};

GtkWidget* find_chooser() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_WIDGET(w->data);
    g_list_free(windows);
    return found;
}

// Looks for the dialog every 20 ms; once it is up, records it, fills in the choice and,
// when the folder has been taken in, answers with the dialog's own button.
gboolean answer_dialog(gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    GtkWidget* dialog = find_chooser();
    // A dialog that will not take the answer is cancelled after 15 s, so the test ends.
    if (++answer->ticks > 750) {
        ADD_FAILURE() << "the dialog did not take the answer";
        if (dialog)
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return dialog ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }
    if (!dialog)
        return G_SOURCE_CONTINUE;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (!answer->recorded) {
        // The folder it opens in is there once the dialog has loaded it.
        gchar* folder = gtk_file_chooser_get_current_folder(chooser);
        answer->seen.folder = folder ? folder : "";
        g_free(folder);
        if (answer->seen.folder.empty() && answer->ticks < 250)
            return G_SOURCE_CONTINUE;
        answer->recorded = true;
        answer->seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
        answer->seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        answer->seen.name = name ? name : "";
        g_free(name);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        for (GSList* f = filters; f; f = f->next) {
            GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(f->data));
            gchar* text = g_variant_print(v, FALSE);
            answer->seen.filters.emplace_back(text);
            g_free(text);
            g_variant_unref(v);
        }
        if (auto* chosen = g_slist_nth_data(filters, static_cast<guint>(answer->filter)))
            gtk_file_chooser_set_filter(chooser, GTK_FILE_FILTER(chosen));
        g_slist_free(filters);
        // The other folder is typed into the name, as a user may: changing the dialog's
        // folder while it still builds its path bar for the first one can abort in GTK
        // (gtkpathbar.c: "cancellable == data->button_data->cancellable").
        if (answer->response == GTK_RESPONSE_ACCEPT)
            gtk_file_chooser_set_current_name(chooser, (answer->folder / answer->name).c_str());
        return G_SOURCE_CONTINUE;
    }
    // Where the dialog stands once the window system has placed it: it may be moved into the
    // work area after it first showed, so the answer waits for that (within 10 s).
    if (GdkWindow* window = gtk_widget_get_window(dialog)) {
        gdk_window_get_frame_extents(window, &answer->seen.frame);
        if (GdkMonitor* monitor =
                gdk_display_get_monitor_at_window(gtk_widget_get_display(dialog), window))
            gdk_monitor_get_workarea(monitor, &answer->seen.work_area);
    }
    const auto& f = answer->seen.frame;
    const auto& a = answer->seen.work_area;
    bool fits = f.x >= a.x && f.y >= a.y && f.x + f.width <= a.x + a.width &&
                f.y + f.height <= a.y + a.height;
    if (!fits && answer->ticks < 500)
        return G_SOURCE_CONTINUE;
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), answer->response);
    if (button)
        gtk_button_clicked(GTK_BUTTON(button));
    else
        gtk_dialog_response(GTK_DIALOG(dialog), answer->response);
    return G_SOURCE_REMOVE;
}

const core::SaveDialogOptions kOptions{
    .title = "Export Transcription History",
    .default_file_name = "quilm-transcriptions-2024-05-06.csv",
    .filters = {{"CSV Files", {"csv"}}, {"All Files", {"*"}}},
};

} // namespace

TEST(SaveDialogGtk, OpensInTheDocumentsFolderOrElseHome) {
    TempDir dir;
    const auto documents = dir.path / "Documents";
    std::filesystem::create_directory(documents);
    EXPECT_EQ(shell::save_dialog_folder(documents, dir.path), documents);
    EXPECT_EQ(shell::save_dialog_folder(dir.path / "Missing", dir.path), dir.path);
    EXPECT_EQ(shell::save_dialog_folder(std::nullopt, dir.path), dir.path);
    EXPECT_EQ(shell::save_dialog_folder(std::filesystem::path(), dir.path), dir.path);
}

TEST(SaveDialogGtk, AnswersTheChoiceOrNothing) {
    test::XSession x(false);
    // The desktop's documents folder, as the user's folder settings name it.
    TempDir home;
    const auto documents = home.path / "Papers";
    std::filesystem::create_directories(home.path / "config");
    std::filesystem::create_directory(documents);
    {
        std::ofstream dirs(home.path / "config" / "user-dirs.dirs");
        dirs << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    }
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::mark_main_thread();
    TempDir dir;

    // From a worker, as the export command calls it: the dialog runs on the main loop.
    Answer accept{GTK_RESPONSE_ACCEPT, dir.path, "picked.csv", {}, false};
    g_timeout_add(20, answer_dialog, &accept);
    std::optional<std::filesystem::path> chosen;
    std::thread worker([&] {
        chosen = shell::run_save_dialog_gtk(kOptions, nullptr);
        shell::post_to_main([] { gtk_main_quit(); });
    });
    gtk_main();
    worker.join();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, dir.path / "picked.csv");
    EXPECT_EQ(accept.seen.title, "Export Transcription History");
    EXPECT_EQ(accept.seen.folder, documents.string());
    EXPECT_EQ(accept.seen.name, "quilm-transcriptions-2024-05-06.csv");
    EXPECT_TRUE(accept.seen.modal);
    EXPECT_EQ(accept.seen.filters, (std::vector<std::string>{"('CSV Files', [(0, '*.csv')])",
                                                             "('All Files', [(0, '*')])"}));

    // The dialog's natural size is taller than the test's 1280 x 800 screen: it comes up
    // inside the work area all the same, its buttons in reach.
    EXPECT_GT(accept.seen.work_area.width, 0)
        << accept.seen.frame.x << "," << accept.seen.frame.y << " " << accept.seen.frame.width
        << "x" << accept.seen.frame.height;
    EXPECT_GE(accept.seen.frame.x, accept.seen.work_area.x);
    EXPECT_GE(accept.seen.frame.y, accept.seen.work_area.y);
    EXPECT_LE(accept.seen.frame.x + accept.seen.frame.width,
              accept.seen.work_area.x + accept.seen.work_area.width);
    EXPECT_LE(accept.seen.frame.y + accept.seen.frame.height,
              accept.seen.work_area.y + accept.seen.work_area.height);

    // A name typed without the chosen filter's one extension gets it, also where a dot stands
    // in the name; All Files adds none.
    for (auto [filter, typed, answered] :
         {std::tuple{0, "notes", "notes.csv"}, std::tuple{1, "notes", "notes"},
          std::tuple{0, "meeting 17.12", "meeting 17.12.csv"},
          std::tuple{0, "v1.2 export", "v1.2 export.csv"}, std::tuple{0, "Notes.CSV", "Notes.CSV"},
          std::tuple{1, "v1.2 export", "v1.2 export"}}) {
        Answer named{GTK_RESPONSE_ACCEPT, dir.path, typed, {}, false};
        named.filter = filter;
        g_timeout_add(20, answer_dialog, &named);
        auto path = shell::run_save_dialog_gtk(kOptions, nullptr);
        ASSERT_TRUE(path) << typed;
        EXPECT_EQ(*path, dir.path / answered) << typed << " under filter " << filter;
    }

    // On the main thread itself, cancelled.
    Answer cancel{GTK_RESPONSE_CANCEL, {}, {}, {}, false};
    g_timeout_add(20, answer_dialog, &cancel);
    EXPECT_FALSE(shell::run_save_dialog_gtk(kOptions, nullptr));
    EXPECT_EQ(cancel.seen.title, "Export Transcription History");
}

namespace {

// The window manager's frame around WINDOW as the X server has it: the ancestor that is a
// child of the root window, with its border.
GdkRectangle x_frame(Window window) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return {};
        if (children)
            XFree(children);
        if (parent == root || parent == 0)
            break;
        window = parent;
    }
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, window, &a))
        return {};
    return {a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
}

// The root window's _NET_WORKAREA for the first desktop, as the window manager sets it.
GdkRectangle x_work_area() {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    GdkRectangle area{};
    if (XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data && format == 32 && items >= 4) {
        const auto* v = reinterpret_cast<const long*>(data);
        area = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                static_cast<int>(v[3])};
    }
    if (data)
        XFree(data);
    return area;
}

bool frame_inside(const GdkRectangle& f, const GdkRectangle& a) {
    return a.width > 0 && f.x >= a.x && f.y >= a.y && f.x + f.width <= a.x + a.width &&
           f.y + f.height <= a.y + a.height;
}

std::string text(const GdkRectangle& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) +
           "+" + std::to_string(r.y);
}

// Spins the main loop until `done` holds, at most `seconds`.
bool spin_until(const std::function<bool()>& done, int seconds) {
    const gint64 until = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > until)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    return true;
}

// The dialog as the window manager shows it: watched from a timer on the main loop until
// its frame is inside the work area and no configure event came for a second (within 20 s),
// then cancelled.
struct Watch {
    GtkWidget* dialog = nullptr;
    int configures = 0;
    gint64 last_configure = 0;
    gint64 since = 0;
    bool settled = false;
    bool must_fit = true;
    GdkRectangle frame{};
    GdkRectangle work_area{};
    Window transient_for = 0;
};

gboolean count_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    ++watch->configures;
    watch->last_configure = g_get_monotonic_time();
    return FALSE;
}

gboolean watch_dialog(gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    const gint64 now = g_get_monotonic_time();
    if (!watch->dialog) {
        watch->dialog = find_chooser();
        if (!watch->dialog)
            return G_SOURCE_CONTINUE;
        watch->since = watch->last_configure = now;
        g_signal_connect(watch->dialog, "configure-event", G_CALLBACK(count_configure), watch);
    }
    GdkWindow* window = gtk_widget_get_window(watch->dialog);
    const bool mapped = window && !(gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN);
    if (mapped) {
        watch->frame = x_frame(GDK_WINDOW_XID(window));
        watch->work_area = x_work_area();
        XGetTransientForHint(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()),
                             GDK_WINDOW_XID(window), &watch->transient_for);
    }
    watch->settled = mapped && now - watch->last_configure >= G_USEC_PER_SEC &&
                     (!watch->must_fit || frame_inside(watch->frame, watch->work_area));
    if (!watch->settled && now - watch->since < 20 * G_USEC_PER_SEC)
        return G_SOURCE_CONTINUE;
    gtk_dialog_response(GTK_DIALOG(watch->dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
}

struct ScreenCase {
    const char* size;
    bool room; // the dialog's least size fits its work area
};

void PrintTo(const ScreenCase& screen, std::ostream* out) {
    *out << screen.size;
}

class SaveDialogUnderAWindowManager : public ::testing::TestWithParam<ScreenCase> {};

} // namespace

// Under openbox, with a panel along the bottom of the screen: the dialog's whole frame,
// title bar and all, comes to rest inside the work area, its buttons in reach; on a screen
// too small for it the fitting stops all the same instead of answering the window manager
// for ever. It is transient for the window it was asked from. Each screen needs a process
// of its own (GTK keeps the display it opened first), as ctest runs them.
TEST_P(SaveDialogUnderAWindowManager, ComesToRestWithItsFrameInsideTheWorkArea) {
    const ScreenCase screen = GetParam();
    test::XSession x(true, screen.size);
    TempDir home;
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::mark_main_thread();

    // A panel of 32 px along the bottom, which the window manager leaves out of the work area.
    GdkRectangle whole{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &whole);
    GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DOCK);
    gtk_window_set_default_size(GTK_WINDOW(panel), whole.width, 32);
    gtk_window_move(GTK_WINDOW(panel), 0, whole.height - 32);
    gtk_widget_realize(panel);
    const gulong strut[12] = {0, 0, 0, 32, 0, 0,
                              0, 0, 0, 0,  0, static_cast<gulong>(whole.width - 1)};
    gdk_property_change(gtk_widget_get_window(panel),
                        gdk_atom_intern("_NET_WM_STRUT_PARTIAL", FALSE),
                        gdk_atom_intern("CARDINAL", FALSE), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(strut), 12);
    gtk_widget_show(panel);
    ASSERT_TRUE(spin_until([&] { return x_work_area().height == whole.height - 32; }, 20))
        << "openbox did not leave the panel out of its work area within 20 s: "
        << text(x_work_area());

    // The window the dialog is asked from.
    GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main), "Quilm");
    gtk_window_set_default_size(GTK_WINDOW(main), 900, 600);
    gtk_widget_show(main);
    ASSERT_TRUE(spin_until(
        [&] {
            return !(gdk_window_get_state(gtk_widget_get_window(main)) &
                     GDK_WINDOW_STATE_WITHDRAWN);
        },
        20))
        << "the main window was not mapped within 20 s";

    Watch watch;
    watch.must_fit = screen.room;
    g_timeout_add(20, watch_dialog, &watch);
    EXPECT_FALSE(shell::run_save_dialog_gtk(kOptions, GTK_WINDOW(main)));
    ASSERT_TRUE(watch.dialog) << "no dialog showed";
    std::printf("%s: frame %s, work area %s, %d configure events\n", screen.size,
                text(watch.frame).c_str(), text(watch.work_area).c_str(), watch.configures);
    EXPECT_TRUE(watch.settled) << "the dialog did not come to rest within 20 s: frame "
                               << text(watch.frame) << " in the work area " << text(watch.work_area)
                               << " after " << watch.configures << " configure events";
    if (screen.room) {
        EXPECT_TRUE(frame_inside(watch.frame, watch.work_area))
            << "frame " << text(watch.frame) << " out of the work area " << text(watch.work_area);
    }
    EXPECT_EQ(watch.transient_for, GDK_WINDOW_XID(gtk_widget_get_window(main)))
        << "the dialog is not transient for the window it was asked from";
    gtk_widget_destroy(main);
    gtk_widget_destroy(panel);
}

INSTANTIATE_TEST_SUITE_P(Screens, SaveDialogUnderAWindowManager,
                         ::testing::Values(ScreenCase{"1280x800", true},
                                           ScreenCase{"1024x600", true},
                                           ScreenCase{"640x360", false}),
                         [](const auto& info) { return std::string("Screen") + info.param.size; });
