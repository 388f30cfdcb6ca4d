// Preloaded into the real application (LD_PRELOAD) by the window tests: it lets a test call the
// application's commands from inside its own page, over the page's own bridge, without any hook in
// the application itself.
//
// Each line on the application's standard input names one command; the driver finds the webview of
// the top-level window, makes the page POST an empty argument object to velmo://app/ipc/<name> and
// prints one line on standard output:
//   PAGE_ANSWER {"command": <name>, "status": <HTTP status>, "body": <answer text>}
// or, when the page could not be reached,
//   PAGE_ANSWER {"command": <name>, "error": <why>}
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void answer(const nlohmann::json& line) {
    std::string text = "PAGE_ANSWER " + line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

WebKitWebView* find_view() {
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* view = nullptr;
    for (GList* t = toplevels; t && !view; t = t->next) {
        GtkWidget* child = GTK_IS_BIN(t->data) ? gtk_bin_get_child(GTK_BIN(t->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(toplevels);
    return view;
}

struct Call {
    std::string command;
};

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        answer({{"command", call->command}, {"error", error ? error->message : "no result"}});
        if (error) g_error_free(error);
    } else {
        gchar* text = jsc_value_to_string(value);
        auto parsed = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
        g_object_unref(value);
        if (parsed.is_object()) {
            parsed["command"] = call->command;
            answer(parsed);
        } else {
            answer({{"command", call->command}, {"error", "the page answered no object"}});
        }
    }
    delete call;
}

void run_command(const std::string& command) {
    WebKitWebView* view = find_view();
    if (!view) {
        answer({{"command", command}, {"error", "no webview"}});
        return;
    }
    static const char* body =
        "const r = await fetch('velmo://app/ipc/' + encodeURIComponent(name), {method: 'POST', body: '{}'});"
        "return JSON.stringify({status: r.status, body: await r.text()});";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", command.c_str());
    webkit_web_view_call_async_javascript_function(view, body, -1, g_variant_dict_end(&args), nullptr,
                                                   nullptr, nullptr, on_result, new Call{command});
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
    if (condition & G_IO_IN) {
        gchar* line = nullptr;
        gsize length = 0;
        GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_NORMAL && line) {
            std::string command(line);
            g_free(line);
            while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
            if (!command.empty()) run_command(command);
            return TRUE;
        }
        g_free(line);
        if (status == G_IO_STATUS_AGAIN) return TRUE;
    }
    return FALSE;  // end of input or an error: stop watching
}

__attribute__((constructor)) void start_driver() {
    // Only the application itself: the web processes and the sidecar it starts inherit none of it.
    ::unsetenv("LD_PRELOAD");
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
    g_io_channel_unref(in);
}

}  // namespace
