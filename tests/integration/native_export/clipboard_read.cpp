// Prints the clipboard's content for one target (an X client of its own): clipboard_read <target>.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <ctime>

// The exit status tells the outcomes apart: 2 for a wrong argument count, 3 for no display, 4 for
// a refused conversion, 5 for no answer in time.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    // Never mapped; the request needs a window whose property can take the answer.
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom target = XInternAtom(d, argv[1], False);
    const Atom property = XInternAtom(d, "VELMO_CLIP", False);
    XConvertSelection(d, clipboard, target, property, w, CurrentTime);
    XFlush(d);
    const std::time_t until = std::time(nullptr) + 5;
    // Both times are whole seconds, so the wait lasts between 4 and 5 s.
    while (std::time(nullptr) < until) {
        // XNextEvent blocks, so it runs just when an event is queued; otherwise the deadline could
        // pass unnoticed.
        if (!XPending(d)) {
            struct timespec ts {
                0, 10'000'000
            };
            nanosleep(&ts, nullptr);
            continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != SelectionNotify) continue;
        if (e.xselection.property == None) return 4;
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        // The length counts 32-bit units: at most 4 MiB is read.
        XGetWindowProperty(d, w, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after,
                           &data);
        if (data) {
            fwrite(data, 1, n, stdout);
            XFree(data);
        }
        return 0;
    }
    return 5;
}
