// File dialogs: choose files or folders to open, or a file to save to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace velmo::platform::dialog {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogRequest {
    enum class Kind { open, save };
    Kind kind = Kind::open;
    bool directory = false;  // open: choose folders instead of files
    bool multiple = false;   // open: allow more than one
    std::string title;
    std::string default_path;  // a folder, or a file (save: its name is proposed)
    std::vector<FileFilter> filters;
};

// The chosen paths; nullopt when the user cancelled.
using FileDialogResult = std::optional<std::vector<std::string>>;

class DialogBackend {
  public:
    virtual ~DialogBackend() = default;
    // Shows the dialog and returns once the user has closed it. Must run on the thread that owns
    // the windowing toolkit (the host's main thread). Fails when no dialog can be shown.
    virtual Result<FileDialogResult> show(const FileDialogRequest& request) = 0;
};

// The GTK file chooser. show() fails with a text when GTK cannot open a display.
std::unique_ptr<DialogBackend> make_gtk_dialog_backend();

// A scripted backend for tests: records the requests and answers `answer` (or the error).
class FakeDialogBackend : public DialogBackend {
  public:
    Result<FileDialogResult> show(const FileDialogRequest& request) override {
        requests.push_back(request);
        if (error) return err(*error);
        return answer;
    }
    std::vector<FileDialogRequest> requests;
    FileDialogResult answer;
    std::optional<std::string> error;
};

}  // namespace velmo::platform::dialog
