/*
 * Shows a GTK file chooser and blocks until the user has answered it. The request is translated
 * into chooser settings, gtk_dialog_run iterates the main loop while the dialog is open, and the
 * accepted names are copied out before the dialog is destroyed. Any response but accept, closing
 * the window included, leaves the result empty, which means cancelled.
 */
#include <gtk/gtk.h>

#include "platform/dialog/dialog.hpp"

namespace velmo::platform::dialog {
namespace {

class GtkDialogBackend : public DialogBackend {
  public:
    Result<FileDialogResult> show(const FileDialogRequest& request) override {
        if (!gtk_init_check(nullptr, nullptr)) return err(std::string("no display to show a file dialog on"));
        const bool save = request.kind == FileDialogRequest::Kind::save;
        GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = request.title;
        if (title.empty()) title = save ? "Save File" : request.directory ? "Choose Folder" : "Open File";
        GtkWidget* dlg =
            gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                        save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
        // GTK does not allow multiple selection when saving, so the flag is passed on only for
        // opening.
        if (!save) gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.default_path.empty()) {
            const std::string& p = request.default_path;
            if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(chooser, p.c_str());
            } else if (save) {
                // For a save to /home/u/mix.wav the dialog starts in /home/u with mix.wav as the
                // proposed name. The name is proposed even when the folder does not exist.
                gchar* dir = g_path_get_dirname(p.c_str());
                gchar* base = g_path_get_basename(p.c_str());
                if (dir && g_file_test(dir, G_FILE_TEST_IS_DIR))
                    gtk_file_chooser_set_current_folder(chooser, dir);
                if (base) gtk_file_chooser_set_current_name(chooser, base);
                g_free(dir);
                g_free(base);
            } else {
                // When opening, a path that is not a folder is preselected as a file.
                gtk_file_chooser_set_filename(chooser, p.c_str());
            }
        }
        for (const auto& f : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) {
                // The extension "wav" becomes the pattern "*.wav", while "*" stays as it is and so
                // also matches names without a dot.
                std::string pattern = ext == "*" ? "*" : "*." + ext;
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            // The chooser takes over the new filter's floating reference, so nothing is released
            // here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
        gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
        gint response = gtk_dialog_run(GTK_DIALOG(dlg));
        FileDialogResult result;
        if (response == GTK_RESPONSE_ACCEPT) {
            std::vector<std::string> paths;
            // Both the list and its strings belong to the caller: each name is freed once copied,
            // then the list nodes.
            GSList* list = gtk_file_chooser_get_filenames(chooser);
            for (GSList* it = list; it; it = it->next) {
                paths.emplace_back(static_cast<const char*>(it->data));
                g_free(it->data);
            }
            g_slist_free(list);
            result = std::move(paths);
        }
        // The names have been read by now, as the chooser goes with the dialog. Handling the
        // pending events afterwards lets the dialog leave the screen before this returns.
        gtk_widget_destroy(dlg);
        while (gtk_events_pending()) gtk_main_iteration();
        return result;
    }
};

}  // namespace

std::unique_ptr<DialogBackend> make_gtk_dialog_backend() { return std::make_unique<GtkDialogBackend>(); }

}  // namespace velmo::platform::dialog
