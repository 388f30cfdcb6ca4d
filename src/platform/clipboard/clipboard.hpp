// The system clipboard as a file list: the files are offered as text/uri-list and as
// x-special/gnome-copied-files (what file managers and audio programs on this desktop paste).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace velmo::platform::clipboard {

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with `paths` (in order, never empty); an error text on failure.
    virtual Status set_files(const std::vector<std::string>& paths) = 0;
};

// The GTK clipboard of the default display. Its calls run on the GTK thread: the caller's own when it
// is the thread that runs GTK, else a private thread that this layer starts (and keeps, to serve the
// clipboard's content to other programs) when no one else runs GTK.
Clipboard& system_clipboard();

// "file://" URIs, percent-encoded; a relative path is taken against the current folder.
std::string file_uri(const std::string& path);
// The text/uri-list payload: one URI per line, each ending in CRLF.
std::string uri_list(const std::vector<std::string>& paths);
// The x-special/gnome-copied-files payload: "copy", then one URI per line.
std::string gnome_copied_files(const std::vector<std::string>& paths);

// Runs `fn` on the thread that runs GTK (see system_clipboard) and waits for it; an error text when no
// display can be opened.
Status run_on_gtk_thread(const std::function<void()>& fn);

// A clipboard that records what it was given, for tests.
class FakeClipboard : public Clipboard {
  public:
    Status set_files(const std::vector<std::string>& paths) override {
        if (!fail_with.empty()) return err(fail_with);
        sets.push_back(paths);
        return {};
    }
    std::vector<std::vector<std::string>> sets;
    std::string fail_with;
};

}  // namespace velmo::platform::clipboard
