// A GTK window that takes dropped files, as a file manager or a DAW's track would: it accepts
// text/uri-list drops anywhere on it, prints "ready" once shown and then one line "dropped <data>"
// (line ends written as \n) for every drop it receives. Placed at 500,100, 400 by 400 pixels.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void on_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                 gpointer) {
    const gint length = gtk_selection_data_get_length(data);
    std::string text(length > 0 ? reinterpret_cast<const char*>(gtk_selection_data_get_data(data)) : "",
                     length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string line;
    for (char c : text) {
        if (c == '\r') continue;
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    std::printf("dropped %s\n", line.c_str());
    std::fflush(stdout);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

gboolean on_shown(gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 400, 400);
    gtk_window_move(GTK_WINDOW(w), 500, 100);
    GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_dest_set(w, GTK_DEST_DEFAULT_ALL, &entry, 1, GDK_ACTION_COPY);
    g_signal_connect(w, "drag-data-received", G_CALLBACK(on_received), nullptr);
    g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(w);
    g_timeout_add(300, on_shown, nullptr);
    gtk_main();
    return 0;
}
