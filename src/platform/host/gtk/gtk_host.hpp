// The GTK host: one GTK 3 window with a WebKitGTK 4.1 webview showing the embedded page.
//
// The page lives at velmo://app/index.html. On that private scheme (only our webview can reach it):
//   GET  velmo://app/<path>       an embedded asset (HostOptions::assets), sent with its Content-Type,
//                                 Content-Encoding and the content security policy;
//   POST velmo://app/ipc/<name>   a command; <name> is encodeURIComponent(name), the body the JSON
//                                 arguments object (empty means {}). Answers: 200 application/json,
//                                 200 application/octet-stream, 422 {"error": ...} for a rejection,
//                                 404 {"error": "command <name> not found"} for an unknown command,
//                                 400 for a body that is not a JSON object.
// Files dropped on the window (a drag carrying text/uri-list that the page accepts, as the page does
// by preventing the default of "dragover" and "drop") reach the page as the event
// "window:file-drop" {"type": "drop", "paths": [...], "position": {"x", "y"}} with the local paths
// and the drop point in physical pixels of the webview.
// Events are delivered on the main thread by evaluating `window.__velmoEvent(name, payload)`; events
// emitted before the page has finished loading (or while it reloads) are held and delivered in order
// once it has.
#pragma once

#include <memory>
#include <string_view>

#include "platform/host/host.hpp"

namespace velmo::platform::host {

// Creates the GTK host and initialises GTK on the calling thread, which must be the thread that
// later calls run() (the process's main thread). Returns nullptr when no display can be opened.
// The window and the webview are created by run(), before `on_ready` runs; closing the window
// ends run() with code 0.
std::unique_ptr<Host> make_gtk_host(const HostOptions& options);

// True when GTK can open a display. Initialises GTK on the calling thread when it can.
bool gtk_display_available();

// Shows a modal error message box and returns once the user has closed it. Runs on the calling
// thread; returns at once without showing anything when no display can be opened.
void show_gtk_error_dialog(std::string_view title, std::string_view message);

}  // namespace velmo::platform::host
