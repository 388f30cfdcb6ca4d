/*
 * Turns GTK's signal-driven drag into one blocking call. drag_files keeps a DragRun on its stack,
 * connects three window signals to it, starts the drag and runs a nested main loop. During that
 * loop on_data_get hands the URIs to a target that asks for them, on_failed notes why a drag
 * failed, and on_end, which GTK signals last, settles the result and quits the loop. The handlers
 * are then disconnected and the DragRun is translated into an outcome or an error text.
 */
#include <gtk/gtk.h>

#include "platform/clipboard/clipboard.hpp"
#include "platform/drag/drag.hpp"

namespace velmo::platform::drag {
namespace {

// The application's window: the first visible top-level window of this process.
GtkWidget* application_window() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w; w = w->next) {
        auto* win = GTK_WINDOW(w->data);
        // Menus and tooltips are in GTK's list too, as popup windows, and must not become the
        // drag's source.
        if (gtk_window_get_window_type(win) == GTK_WINDOW_TOPLEVEL &&
            gtk_widget_get_visible(GTK_WIDGET(win))) {
            found = GTK_WIDGET(win);
            break;
        }
    }
    // Only the list is ours to free; the windows in it still belong to GTK.
    g_list_free(windows);
    return found;
}

struct DragRun {
    std::string uris;
    GMainLoop* loop = nullptr;
    // Tells drag_files that the drag ended before a loop existed; a loop started after that would
    // never be quit.
    bool ended = false;
    bool failed = false;
    // Has a meaning only when failed is set.
    GtkDragResult failure = GTK_DRAG_RESULT_SUCCESS;
    bool copied = false;
};

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    const auto* run = static_cast<DragRun*>(user);
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(run->uris.data()),
                           static_cast<gint>(run->uris.size()));
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer user) {
    auto* run = static_cast<DragRun*>(user);
    run->failed = true;
    run->failure = result;
    return TRUE;  // no snap-back animation
}

void on_end(GtkWidget*, GdkDragContext* context, gpointer user) {
    auto* run = static_cast<DragRun*>(user);
    // Relies on drag-failed coming before drag-end. A target that refused the files leaves the
    // selected action at 0, so the drag counts as dropped but not copied.
    run->copied = !run->failed && gdk_drag_context_get_selected_action(context) != 0;
    run->ended = true;
    // The loop is still null when the drag ends while it is being started.
    if (run->loop) g_main_loop_quit(run->loop);
}

// Gives the text for real failures only; drag_files has already turned a missing target and a
// user's cancellation into an outcome.
const char* failure_text(GtkDragResult r) {
    switch (r) {
        case GTK_DRAG_RESULT_TIMEOUT_EXPIRED:
            return "the drop target did not answer in time";
        case GTK_DRAG_RESULT_GRAB_BROKEN:
            return "the pointer grab was taken away";
        case GTK_DRAG_RESULT_ERROR:
        default:
            return "the drag failed";
    }
}

class GtkDragSource : public DragSource {
  public:
    Result<DragOutcome> drag_files(const std::vector<std::string>& paths) override {
        // Only GTK's own thread (the window host's main thread) may touch the window.
        const bool on_gtk_thread =
            gdk_display_get_default() != nullptr && g_main_context_is_owner(g_main_context_default());
        GtkWidget* window = on_gtk_thread ? application_window() : nullptr;
        if (!window) return err("no application window to drag from");
        // The signal handlers keep a pointer to this local, so each return after they are
        // connected must disconnect them first.
        DragRun run;
        run.uris = clipboard::uri_list(paths);
        GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
        GtkTargetList* targets = gtk_target_list_new(&entry, 1);
        const gulong ids[] = {
            g_signal_connect(window, "drag-data-get", G_CALLBACK(on_data_get), &run),
            g_signal_connect(window, "drag-failed", G_CALLBACK(on_failed), &run),
            g_signal_connect(window, "drag-end", G_CALLBACK(on_end), &run),
        };
        // Only copying is offered, so a target cannot ask for the files to be moved. The 1 is the
        // mouse button, and with -1, -1 and no event GTK takes the current pointer position.
        GdkDragContext* context =
            gtk_drag_begin_with_coordinates(window, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
        // The running drag holds its own reference to the targets.
        gtk_target_list_unref(targets);
        if (!context) {
            for (gulong id : ids) g_signal_handler_disconnect(window, id);
            return err("the drag could not start (no pointer to drag with)");
        }
        // Stay in the drag until it ends, as the system's modal drag loop would.
        if (!run.ended) {
            // The null context is the default one, which this thread was found to own above, so
            // GTK's events keep being handled inside the nested loop.
            run.loop = g_main_loop_new(nullptr, FALSE);
            g_main_loop_run(run.loop);
            g_main_loop_unref(run.loop);
        }
        for (gulong id : ids) g_signal_handler_disconnect(window, id);
        if (run.failed) {
            // No target under the pointer, or the user pressed Esc: the user's own end of the drag.
            if (run.failure == GTK_DRAG_RESULT_NO_TARGET || run.failure == GTK_DRAG_RESULT_USER_CANCELLED)
                return DragOutcome{DragEnd::cancelled, false};
            return err(failure_text(run.failure));
        }
        return DragOutcome{DragEnd::dropped, run.copied};
    }
};

}  // namespace

DragSource& system_drag_source() {
    static GtkDragSource d;
    return d;
}

}  // namespace velmo::platform::drag
