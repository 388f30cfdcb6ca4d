// A small program that shows a test page through the GTK host and prints what the page reports,
// one "REPORT <json>" line per report, on standard output.
//
//   velmo_gtk_host_probe --data DIR [--mode checks|frame|greet:N|idle] [--title T] [--drag-source URI]
//
// --drag-source opens a second small window at (1300, 0) from which URI can be dragged as a
// text/uri-list, so a test can drop it on the host's window.
#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/gtk/gtk_host.hpp"
#include "probe_page.hpp"

using velmo::platform::host::Asset;
using velmo::platform::host::HostOptions;
using velmo::platform::host::Invocation;
using velmo::platform::host::Json;

namespace {

std::string brotli(const std::string& plain) {
    size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::vector<std::chrono::steady_clock::time_point> greet_arrivals;  // main thread only

std::mutex out_mu;
void print_line(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A small window whose whole area drags `uri` as a text/uri-list.
void open_drag_source(const std::string& uri) {
    static std::string dragged;
    dragged = uri;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Probe Drag Source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), 1300, 0);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    using DataGet = void (*)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer);
    DataGet on_get = [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        gchar* uris[] = {const_cast<gchar*>(dragged.c_str()), nullptr};
        gtk_selection_data_set_uris(data, uris);
    };
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), nullptr);
    gtk_widget_show_all(window);
}

}  // namespace

// Under the leak checker: GTK, fontconfig, WebKit and JavaScriptCore keep allocations until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0."
           "so\n"
           "leak:libfontconfig.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
           "leak:libdbus-1.so\nleak:libatk-bridge\nleak:libpango\nleak:libcairo\nleak:libharfbuzz\nleak:"
           "libX11.so\nleak:libEGL\nleak:libGL\n";
}

int main(int argc, char** argv) {
    std::string data_dir, mode = "checks", title = "Velmo Probe", drag_uri;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--data")
            data_dir = argv[i + 1];
        else if (key == "--mode")
            mode = argv[i + 1];
        else if (key == "--title")
            title = argv[i + 1];
        else if (key == "--drag-source")
            drag_uri = argv[i + 1];
    }
    static std::map<std::string, Asset> assets;
    static std::string index = "<!doctype html><html data-mode=\"" + mode +
                               "\"><head><meta charset=\"utf-8\"><title>Probe Page</title>"
                               "<script>window.__inlineRan = true</script>"
                               "<script src=\"/app.js\"></script></head><body>probe</body></html>";
    static std::string br = brotli("plain from brotli");
    assets["/index.html"] = Asset{"text/html", index, {}, {}};
    assets["/app.js"] = Asset{"text/javascript", velmo_probe_page_js, {}, {}};
    // Stored compressed: the webview gets the plain bytes.
    assets["/brotli.txt"] = Asset{"text/plain", "plain from brotli", br, "\"b1\""};

    HostOptions options;
    options.title = title;
    options.website_data_dir = data_dir;
    options.content_security_policy = "default-src 'self'; script-src 'self'";
    options.assets = [](std::string_view path) -> std::optional<Asset> {
        auto it = assets.find(std::string(path == "/" ? "/index.html" : path));
        if (it == assets.end()) return std::nullopt;
        return it->second;
    };
    auto host = velmo::platform::host::make_gtk_host(options);
    if (!host) {
        std::fprintf(stderr, "probe: no display\n");
        return 2;
    }
    velmo::platform::host::Host* h = host.get();
    host->set_invoke_handler([h](Invocation& inv) {
        const std::string& name = inv.name;
        if (name == "echo") {
            inv.resolver.resolve(inv.args);
        } else if (name == "greet") {
            // The page calls greet in a tight sequential loop, so the time between two arrivals is
            // one full round trip (fetch, answer, JSON read back), measured here at a finer grain
            // than the page's own clock offers.
            greet_arrivals.push_back(std::chrono::steady_clock::now());
            inv.resolver.resolve("Hello, " + inv.args.value("name", std::string()) + "!");
        } else if (name == "bytes") {
            inv.resolver.resolve_bytes({0, 1, 2, 255});
        } else if (name == "reject_text") {
            inv.resolver.reject("nope");
        } else if (name == "reject_obj") {
            inv.resolver.reject(Json{{"code", "bad"}, {"message", "bad thing"}});
        } else if (name == "plugin:dialog|open") {
            inv.resolver.resolve(Json{{"name", name}});
        } else if (name == "later") {
            int delay = inv.args.value("delayMs", 0);
            std::thread([resolver = inv.resolver, id = inv.args.value("id", -1), delay]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                resolver.resolve(Json{{"id", id}});
            }).detach();
        } else if (name == "emit_burst") {
            int count = inv.args.value("count", 0);
            std::thread([h, count, resolver = inv.resolver]() mutable {
                for (int i = 0; i < count; ++i) h->emit("burst", Json{{"i", i}});
                resolver.resolve(nullptr);
            }).detach();
        } else if (name == "report") {
            Json report = inv.args;
            if (report.value("kind", "") == "greet") {
                Json samples = Json::array();
                for (size_t i = 51; i < greet_arrivals.size(); ++i)
                    samples.push_back(
                        std::chrono::duration<double, std::milli>(greet_arrivals[i] - greet_arrivals[i - 1])
                            .count());
                report["samples"] = samples;
            }
            print_line("REPORT " + report.dump());
            inv.resolver.resolve(nullptr);
        } else if (name == "quit") {
            int code = inv.args.value("code", 0);
            inv.resolver.resolve(nullptr);
            std::thread([h, code] { h->quit(code); }).detach();
        } else {
            return false;
        }
        return true;
    });
    // Standard input carries instructions, one a line, read on a thread of its own: "hide" hides
    // the window, "present" asks the host to bring it back (from this thread). Closing standard
    // input ends the run the way closing the window does.
    std::thread([h, title] {
        char line[256];
        while (std::fgets(line, sizeof line, stdin)) {
            std::string cmd(line);
            while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
            if (cmd == "hide") {
                h->post_to_main([title] {
                    GList* all = gtk_window_list_toplevels();
                    for (GList* w = all; w; w = w->next) {
                        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
                        if (t && title == t) gtk_widget_hide(GTK_WIDGET(w->data));
                    }
                    g_list_free(all);
                    print_line("HIDDEN");
                });
            } else if (cmd == "present") {
                h->present_main_window();
            }
        }
        h->quit(0);
    }).detach();
    int code = host->run([h, drag_uri] {
        // Emitted before the page has loaded: the host must hold it until the page can take it.
        h->emit("early", Json{{"n", 1}});
        if (!drag_uri.empty()) open_drag_source(drag_uri);
        print_line("READY");
    });
    print_line("EXIT " + std::to_string(code));
    return code;
}
