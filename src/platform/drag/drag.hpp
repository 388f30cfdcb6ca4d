// Dragging files out of the application's window with the system's drag and drop: the files are
// offered as text/uri-list. The drag runs on GTK's thread, which stays in the drag until the drop or
// the cancellation.
#pragma once

#include <string>
#include <vector>

#include "util/result.hpp"

namespace velmo::platform::drag {

enum class DragEnd {
    dropped,    // released over a target (which may still have refused the files)
    cancelled,  // the user cancelled (Esc, or released where nothing takes files)
};

struct DragOutcome {
    DragEnd end = DragEnd::dropped;
    bool copied = false;  // the target took the files
};

class DragSource {
  public:
    virtual ~DragSource() = default;
    // Runs one drag of `paths`; an error text when it cannot start or fails for another reason.
    virtual Result<DragOutcome> drag_files(const std::vector<std::string>& paths) = 0;
};

// The GTK drag source on the application's window; must be called on GTK's main thread.
DragSource& system_drag_source();

class FakeDragSource : public DragSource {
  public:
    Result<DragOutcome> drag_files(const std::vector<std::string>& paths) override {
        drags.push_back(paths);
        if (!fail_with.empty()) return err(fail_with);
        return outcome;
    }
    std::vector<std::vector<std::string>> drags;
    DragOutcome outcome{};
    std::string fail_with;
};

}  // namespace velmo::platform::drag
