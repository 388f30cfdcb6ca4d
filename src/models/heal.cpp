/*
 * Restores the models folder unless the check finds it healthy. run_models_heal takes a file lock
 * in the parent folder, so that one process at a time works there, and fetches a manifest whose
 * signature is checked before its contents are used. The archive's bytes then feed up to two
 * consumers as they arrive: one unpacks into a staging folder, the other hashes for the signature.
 * Staging is swapped in only after the signature, the unpack and the file checks have passed, so a
 * failure before the swap leaves the installed models as they were.
 */
#include "models/heal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "models/fetch.hpp"
#include "models/folder.hpp"
#include "models/install.hpp"
#include "models/internal.hpp"
#include "models/manifest.hpp"
#include "models/signature.hpp"
#include "models/unpack_stream.hpp"
#include "util/console.hpp"
#include "util/utf8.hpp"

namespace velmo::models {

namespace fs = std::filesystem;
using internal::os_error_text;

Result<HealLock> HealLock::open(const fs::path& folder) {
    // The lock file stays on disk after a run, and sweep_leftovers does not match its name.
    // Deleting it would let two processes lock two different files under one name.
    int fd = ::open((folder / kHealLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return err(os_error_text(errno));
    HealLock l;
    l.fd_.reset(fd);
    return l;
}

Result<HealLock::Try> HealLock::try_lock() {
    for (;;) {
        // LOCK_NB turns a held lock into EWOULDBLOCK at once, so the caller can poll and look at
        // its cancel flag between tries.
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Try::granted;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Try::held_elsewhere;
        return err(os_error_text(errno));
    }
}

namespace {

// The archive signature's prehash, taken from the bytes as the download digests them.
class SignatureDigest : public ArchiveConsumer {
  public:
    explicit SignatureDigest(ArchiveSignatureCheck check) : check_(std::move(check)) {}
    void reset() override { check_.reset(); }
    void update(const void* data, std::size_t size) override { check_.update(data, size); }
    Status finish() { return check_.finish(); }

  private:
    ArchiveSignatureCheck check_;
};

// The unpack into the staging folder, fed the bytes as the download digests them.
class UnpackFeed : public ArchiveConsumer {
  public:
    explicit UnpackFeed(UnpackStream& unpack) : unpack_(unpack) {}
    void reset() override { unpack_.restart(); }
    // Nothing is returned here, so an unpack error comes out later, through unpack.finish() in
    // step 19.
    void update(const void* data, std::size_t size) override { unpack_.feed(data, size); }

  private:
    UnpackStream& unpack_;
};

// Clamps instead of wrapping: a wrapped sum would turn a huge declared size into a small need that
// passes the disk check.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

}  // namespace

// Call it with the heal lock held, because the staging and old folders of a run in another process
// match these prefixes too. A leftover that cannot be deleted is passed over and does not stop the
// heal.
void sweep_leftovers(const fs::path& parent) {
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name)) continue;
        std::error_code rm;
        if (name.starts_with("models.staging-") || name.starts_with("models.old-")) {
            fs::remove_all(it->path(), rm);
        } else if (name.starts_with("models.download-") &&
                   !name.starts_with("models.download-velmo-models-v1.")) {
            // The dot after v1 closes the set's name: models.download-velmo-models-v1.tar.gz is
            // kept, while models.download-velmo-models-v10.tar.gz would be removed.
            fs::remove(it->path(), rm);
        }
    }
}

// An archive of 500,000,000 bytes that unpacks to 800,000,000 needs 2,373,741,824 bytes, shown as
// 2.4 GB in the refusal. Both sizes count because archive and unpacked files are on disk together.
std::uint64_t disk_space_need(std::uint64_t size, std::uint64_t unpacked_bytes) {
    return sat_add(sat_add(size, unpacked_bytes), 1073741824ull);
}

std::optional<std::string> disk_space_refusal(std::uint64_t need, std::uint64_t free_bytes) {
    if (free_bytes >= need) return std::nullopt;
    return fmt::format(
        "Not enough free disk space to restore the sound-matching models: about {:.1f} GB free is needed, "
        "{:.1f} GB "
        "is available. Free up space and try again.",
        static_cast<double>(need) / 1e9, static_cast<double>(free_bytes) / 1e9);
}

HealOutcome run_models_heal(const HealConfig& config, const CancelFlag& cancel, const HealReporter& reporter,
                            const std::function<void()>& before_swap, const HealTimings& timings) {
    auto report = [&](HealPhase p) {
        if (reporter) reporter(new_heal_state(p));
    };
    auto fail = [&](std::string text) { return heal_failed(config, reporter, std::move(text)); };

    // 1-3. Report, find and create the parent folder.
    report(HealPhase::checking);
    const fs::path& models = config.models_dir;
    fs::path parent = models.parent_path();
    if (parent.empty()) return fail("models dir has no parent");
    {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail("could not create " + parent.string() + ": " + internal::os_error_text(ec));
    }

    // 4-5. The cross-process heal lock, held until the run returns.
    auto lock = HealLock::open(parent);
    if (!lock) return fail("could not open heal lock: " + lock.error());
    bool waiting_reported = false;
    for (;;) {
        auto t = lock->try_lock();
        if (!t) return fail("could not acquire heal lock: " + t.error());
        if (*t == HealLock::Try::granted) break;
        // Reported once, however many polls follow; a lock granted on the first try skips this
        // phase.
        if (!waiting_reported) {
            report(HealPhase::waiting);
            waiting_reported = true;
        }
        if (cancel && cancel->load()) return fail("model download cancelled");
        std::this_thread::sleep_for(timings.lock_poll);
    }

    // 6. Another process may have restored the folder meanwhile.
    if (check_models_folder(models) == ModelsFolderCheck::Healthy) {
        report(HealPhase::done);
        return HealOutcome::Healed();
    }

    // 7. Leftovers of earlier runs (only under the lock).
    sweep_leftovers(parent);

    // 8-10. The run's HTTP client.
    auto net = make_heal_net(timings);
    if (!net) return fail("could not build HTTP client: " + net.error());

    // 11-14. The signed manifest.
    const std::string& base = config.base_url;
    auto manifest_sig = fetch_small_file(**net, base + "manifest.json.sig");
    if (!manifest_sig) return fail(manifest_sig.error());
    if (!util::is_valid_utf8(*manifest_sig)) return fail("manifest signature is not text");
    auto manifest = fetch_small_file(**net, base + "manifest.json");
    if (!manifest) return fail(manifest.error());
    // The signature covers the raw bytes, so it is checked before parsing. The file name, digest
    // and sizes used below come from a manifest that passed.
    if (auto v = verify_manifest_signature(config.pubkey, *manifest, *manifest_sig); !v)
        return fail(v.error());
    auto entry = parse_models_manifest(*manifest);
    if (!entry) return fail(entry.error());

    // 15. The archive's signature.
    auto archive_sig = fetch_small_file(**net, base + entry->filename + ".sig");
    if (!archive_sig) return fail(archive_sig.error());
    if (!util::is_valid_utf8(*archive_sig)) return fail("archive signature is not text");

    // 16. Room for the archive, the unpacked models and a margin.
    if (auto free_bytes = free_disk_space(parent)) {
        if (auto refusal =
                disk_space_refusal(disk_space_need(entry->size, entry->unpacked_bytes), *free_bytes))
            return fail(*refusal);
    }

    // 17. Download, up to three attempts. The archive is unpacked into the staging folder while it
    // arrives; nothing of it is installed before its digest and signature have been checked.
    ArchiveTarget target{base + entry->filename, parent / kPartialArchiveName, entry->sha256, entry->size};
    ProgressContext progress;
    progress.total = entry->size;
    progress.reporter = reporter;
    progress.interval = timings.progress_interval;
    // Placed beside the models folder so that the final rename stays within one directory. The
    // prefix lets a later sweep find the folder after a crash.
    const fs::path staging = parent / ("models.staging-" + std::to_string(::getpid()));
    UnpackStream unpack(staging, models_unpack_rules(unpack_cap(entry->unpacked_bytes)));
    UnpackFeed unpack_feed(unpack);
    std::vector<ArchiveConsumer*> consumers{&unpack_feed};
    // The signature's prehash is taken while the archive arrives too, so that the check below needs
    // no second read of it. A signature that cannot start a check is refused below, by the same
    // check reading the file.
    std::optional<SignatureDigest> signature_digest;
    if (auto check = ArchiveSignatureCheck::start(config.pubkey, *archive_sig)) {
        signature_digest.emplace(std::move(*check));
        // The list keeps the object's address, so signature_digest must not be replaced or reset
        // from here on.
        consumers.push_back(&*signature_digest);
    }
    std::string last_error;
    bool downloaded = false;
    // attempt_waits is indexed by attempt and so needs three entries. A cancel ends the loop;
    // other failures lead to the next try, and last_error keeps the latest text.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (timings.attempt_waits[attempt].count() > 0)
            std::this_thread::sleep_for(timings.attempt_waits[attempt]);
        auto d = download_models_archive(**net, target, cancel, progress, consumers);
        if (d) {
            downloaded = true;
            break;
        }
        last_error = d.error().message;
        if (d.error().kind == ArchiveFetchErrorKind::Cancelled) break;
        util::console_line("[models-heal] download attempt " + std::to_string(attempt + 1) +
                           " failed: " + last_error);
    }
    if (!downloaded) {
        unpack.discard();
        return fail(last_error);
    }

    // 18. Verify the archive's signature.
    report(HealPhase::verifying);
    auto remove_partial = [&] {
        std::error_code ec;
        fs::remove(target.partial_path, ec);
        fs::remove(etag_path(target.partial_path), ec);
    };
    // Uses the prehash from the download when there is one, else reads the file again. On failure
    // the archive and its etag file are both deleted, so a later run cannot pick up the refused
    // bytes.
    if (auto v = signature_digest
                     ? signature_digest->finish()
                     : verify_archive_signature(config.pubkey, target.partial_path, *archive_sig);
        !v) {
        unpack.discard();
        remove_partial();
        return fail(v.error());
    }

    // 19. The unpack's verdict, then check, mark and swap.
    report(HealPhase::installing);
    // Asked after the signature check, so that an archive with a bad signature is reported as that
    // and not as a corrupt one. The partial archive is left in place when this step or the install
    // fails.
    if (auto s = unpack.finish(); !s) {
        unpack.discard();
        return fail(s.error());
    }
    if (auto s = install_unpacked_models(staging, *entry, models, before_swap); !s) {
        unpack.discard();
        return fail(s.error());
    }

    // 20. Done.
    remove_partial();
    report(HealPhase::done);
    return HealOutcome::Healed();
}

}  // namespace velmo::models
