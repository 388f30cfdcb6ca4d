/*
 * Offers files on the GTK clipboard in two text forms and gets the GTK calls onto the right
 * thread. set_files builds both texts first, then passes a closure to run_on_gtk_thread, which
 * runs it in place when the caller owns GTK's main context, or else gives it to that context and
 * blocks until it has run. With no display open yet, a private thread initialises GTK and iterates
 * the context from then on. GTK asks for the content only when someone pastes, so the texts stay
 * on the heap until GTK calls clipboard_clear.
 */
#include <gtk/gtk.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/clipboard/clipboard.hpp"
#include "util/thread.hpp"

namespace velmo::platform::clipboard {
namespace {

// GTK's thread when nobody else runs GTK in this process: initialised once, then iterating the default
// main context for the rest of the process.
struct PrivateGtk {
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    bool done = false;
    bool ok = false;
};

PrivateGtk& private_gtk() {
    static PrivateGtk p;
    return p;
}

// The first caller starts the thread and later callers share its result. A failed start is
// remembered as well: started stays true, so the next call returns false without another try.
bool start_private_gtk() {
    auto& p = private_gtk();
    std::unique_lock<std::mutex> lock(p.mutex);
    if (!p.started) {
        p.started = true;
        std::thread([] {
            util::set_current_thread_name("gtk-transfer");
            auto& q = private_gtk();
            const bool ok = gtk_init_check(nullptr, nullptr);
            GMainLoop* loop = ok ? g_main_loop_new(g_main_context_default(), FALSE) : nullptr;
            {
                std::lock_guard<std::mutex> l(q.mutex);
                q.ok = ok;
                q.done = true;
            }
            q.ready.notify_all();
            if (loop) g_main_loop_run(loop);
        }).detach();
    }
    // Waiting releases the mutex that the new thread needs to publish its result. The predicate
    // also covers a result published before this wait began.
    p.ready.wait(lock, [&] { return p.done; });
    return p.ok;
}

struct Payload {
    std::string uris;
    std::string gnome;
};

// info is the last number of the target entry that was asked for: 0 selects the URI list, 1 the
// file managers' form.
void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    const auto* p = static_cast<const Payload*>(user);
    const std::string& text = info == 0 ? p->uris : p->gnome;
    // The 8 says that the data is a string of 8-bit units, so the size counts bytes.
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

// Once the clipboard has accepted the payload, this is the one place that frees it, called by GTK
// when the content is replaced or cleared.
void clipboard_clear(GtkClipboard*, gpointer user) { delete static_cast<Payload*>(user); }

class GtkFileClipboard : public Clipboard {
  public:
    Status set_files(const std::vector<std::string>& paths) override {
        auto* payload = new Payload{uri_list(paths), gnome_copied_files(paths)};
        bool set = false;
        auto ran = run_on_gtk_thread([&] {
            static const GtkTargetEntry targets[] = {
                {const_cast<gchar*>("text/uri-list"), 0, 0},
                {const_cast<gchar*>("x-special/gnome-copied-files"), 0, 1},
            };
            GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            // Success hands the payload to GTK. On failure GTK ignores both callbacks, so the
            // payload still has to be deleted below.
            set = cb && gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), clipboard_get,
                                                    clipboard_clear, payload);
            // Lets a clipboard manager keep a copy, so the files can still be pasted after this
            // process ends.
            if (set) gtk_clipboard_set_can_store(cb, targets, G_N_ELEMENTS(targets));
        });
        // The closure never ran, so GTK has not seen the payload and it is still ours to delete.
        if (!ran) {
            delete payload;
            return ran;
        }
        if (!set) {
            delete payload;
            return err("the clipboard did not take the file list");
        }
        return {};
    }
};

}  // namespace

Status run_on_gtk_thread(const std::function<void()>& fn) {
    // On GTK's own thread (the window host's main thread): run in place.
    if (gdk_display_get_default() != nullptr && g_main_context_is_owner(g_main_context_default())) {
        fn();
        return {};
    }
    // When a display is already open, another thread runs GTK and no private one is started.
    if (gdk_display_get_default() == nullptr && !start_private_gtk())
        return err("no display for the clipboard (cannot open the X display)");
    struct Call {
        const std::function<void()>* fn;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    } call{&fn, {}, {}, false};
    g_main_context_invoke(
        g_main_context_default(),
        [](gpointer user) -> gboolean {
            auto* c = static_cast<Call*>(user);
            (*c->fn)();
            {
                std::lock_guard<std::mutex> lock(c->mutex);
                c->done = true;
            }
            c->cv.notify_all();
            // Makes the callback run once; otherwise the context would call fn again on later
            // iterations.
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock<std::mutex> lock(call.mutex);
    // fn may already have finished by now, its notification unseen, so the flag decides and not
    // the wake-up.
    call.cv.wait(lock, [&] { return call.done; });
    return {};
}

Clipboard& system_clipboard() {
    static GtkFileClipboard c;
    return c;
}

std::string file_uri(const std::string& path) {
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') {
        std::error_code ec;
        abs = (std::filesystem::current_path(ec) / path).string();
    }
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    // Bytes are taken as unsigned so that those above 127 give valid digit indexes: 0xC3 becomes
    // %C3.
    for (unsigned char c : abs) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
        // strchr also finds the terminating zero of its list, so a zero byte would count as kept
        // without the second test.
        if (keep && c != 0) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string uri_list(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += file_uri(p) + "\r\n";
    return out;
}

// Unlike uri_list, the separator comes before each URI, so two files give "copy", a newline, the
// first URI, a newline and the second, with nothing after it.
std::string gnome_copied_files(const std::vector<std::string>& paths) {
    std::string out = "copy";
    for (const auto& p : paths) out += "\n" + file_uri(p);
    return out;
}

}  // namespace velmo::platform::clipboard
