// The GTK save dialog in a private X session: the test answers the dialog from a timer on
// the main loop, as a user would, and checks what the shell hands back.
#include <gtest/gtest.h>

#include <fstream>
#include <gtk/gtk.h>
#include <thread>
#include <tuple>

#include "shell/main_thread.hpp"
#include "shell/save_dialog.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_session.hpp"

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
        chosen = shell::run_save_dialog_gtk(kOptions);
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

    // A name typed without an extension gets the chosen filter's one; All Files adds none.
    for (auto [filter, typed, answered] :
         {std::tuple{0, "notes", "notes.csv"}, std::tuple{1, "notes", "notes"},
          std::tuple{0, "notes.txt", "notes.txt"}}) {
        Answer named{GTK_RESPONSE_ACCEPT, dir.path, typed, {}, false};
        named.filter = filter;
        g_timeout_add(20, answer_dialog, &named);
        auto path = shell::run_save_dialog_gtk(kOptions);
        ASSERT_TRUE(path) << typed;
        EXPECT_EQ(*path, dir.path / answered) << typed << " under filter " << filter;
    }

    // On the main thread itself, cancelled.
    Answer cancel{GTK_RESPONSE_CANCEL, {}, {}, {}, false};
    g_timeout_add(20, answer_dialog, &cancel);
    EXPECT_FALSE(shell::run_save_dialog_gtk(kOptions));
    EXPECT_EQ(cancel.seen.title, "Export Transcription History");
}
