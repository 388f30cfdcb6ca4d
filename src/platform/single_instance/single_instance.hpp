// One running copy per data folder. The first launch holds a lock (an abstract unix socket named
// after the data folder, released by the kernel when the process ends); a later launch hands its
// arguments and working folder to the holder and then exits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace velmo::platform::single_instance {

struct Handover {
    std::vector<std::string> args;
    std::string working_folder;
};

class InstanceLock {
  public:
    virtual ~InstanceLock() = default;
    // Starts accepting handovers; `on_handover` runs on the lock's own thread.
    virtual void serve(std::function<void(Handover)> on_handover) = 0;
    // Lets the lock go (a successor can take it). Idempotent.
    virtual void release() = 0;
};

struct Acquired {
    std::unique_ptr<InstanceLock> lock;  // null when another instance runs and took the handover
};

// Takes the lock named by `key`, or hands `handover` to the instance that holds it. Fails when
// neither works (for example no socket can be created).
Result<Acquired> acquire(const std::string& key, const Handover& handover);

// The key for a data folder: a digest of its absolute path.
std::string key_for_folder(const std::string& identifier, const std::string& data_folder);

}  // namespace velmo::platform::single_instance
