// A top-level window that says which process owns it, as a DAW's would. Prints "ready" once mapped
// and "ctrl+v" for every Ctrl+V it receives. Built under a DAW-like executable name and under a plain
// one. With --steal-focus it takes the input focus back whenever it loses it, as a program that keeps
// itself in front would.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool steal = argc > 1 && std::strcmp(argv[1], "--steal-focus") == 0;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 640, 480, 0, 0, 0);
    XStoreName(d, w, "Untitled project");
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
    XMapWindow(d, w);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) {
            if (steal) {
                XSetInputFocus(d, w, RevertToParent, CurrentTime);
                XSync(d, False);
            }
            std::printf("ready\n");
            std::fflush(stdout);
        } else if (e.type == FocusOut && steal) {
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
            XSync(d, False);
        } else if (e.type == KeyPress) {
            const KeySym sym = XLookupKeysym(&e.xkey, 0);
            if (sym == XK_v && (e.xkey.state & ControlMask)) {
                std::printf("ctrl+v\n");
                std::fflush(stdout);
            }
        }
    }
}
