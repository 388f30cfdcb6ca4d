// One whole heal of the models folder on the calling thread: lock, re-check, sweep, signed
// manifest, free space, download (three attempts, the archive unpacked into a staging folder as it
// arrives), verify, install, report.
#pragma once

#include <filesystem>
#include <functional>

#include "models/internal.hpp"
#include "models/state.hpp"
#include "util/result.hpp"

namespace velmo::models {

inline constexpr const char* kHealLockName = "models.heal.lock";
inline constexpr const char* kPartialArchiveName = "models.download-velmo-models-v1.tar.gz";

// The heal lock file, opened close-on-exec so that no child process inherits the lock.
class HealLock {
  public:
    HealLock() = default;
    // Opens (creating when missing) `folder`/models.heal.lock; the OS error text on failure.
    static Result<HealLock> open(const std::filesystem::path& folder);
    enum class Try { granted, held_elsewhere };
    // flock(LOCK_EX | LOCK_NB): granted, refused because another holder has it, or the error text.
    Result<Try> try_lock();
    int fd() const { return fd_.get(); }

  private:
    internal::UniqueFd fd_;
};

// Deletes leftovers in `parent`: models.staging-* and models.old-* folders, and models.download-*
// files of other model sets.
void sweep_leftovers(const std::filesystem::path& parent);

// "Not enough free disk space ..." when `free_bytes` is below the need, else nothing.
std::optional<std::string> disk_space_refusal(std::uint64_t need, std::uint64_t free_bytes);

// The need: archive + unpacked + 1 GiB, saturating.
std::uint64_t disk_space_need(std::uint64_t size, std::uint64_t unpacked_bytes);

HealOutcome run_models_heal(const HealConfig& config, const CancelFlag& cancel, const HealReporter& reporter,
                            const std::function<void()>& before_swap, const HealTimings& timings = {});

}  // namespace velmo::models
