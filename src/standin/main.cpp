// velmo-search-sidecar (stand-in): indexes the libraries into SQLite under DATA_DIR and answers the
// back end and the page over HTTP on 127.0.0.1. The launch environment and the test switches are
// described in switches.hpp.
//
//   velmo-search-sidecar                              serve (announces "SIDECAR_PORT=<n>" on stdout)
//   velmo-search-sidecar --generate-demo-library DIR  write the demo library into DIR and exit
//   velmo-search-sidecar --write-models-folder DIR    write a placeholder models folder into DIR
//                                                     (the stand-in loads no real models) and exit
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "models/required_files.hpp"
#include "standin/demo.hpp"
#include "standin/ingest.hpp"
#include "standin/server.hpp"
#include "standin/store.hpp"
#include "standin/switches.hpp"
#include "util/console.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"
#include "util/wire_texts.hpp"

using namespace velmo::standin;

namespace {

void err_line(const std::string& text) { velmo::util::console_line(velmo::util::to_utf8_lossy(text)); }

void write_crash_report() {
    err_line("Fatal Python error: Segmentation fault");
    err_line("");
    err_line("Current thread 0x00007f3a1c2b4740 (most recent call first):");
    err_line("  File \"standin/ingest.py\", line 42 in probe");
    err_line("  File \"standin/main.py\", line 7 in <module>");
}

int usage() {
    err_line("usage: velmo-search-sidecar [--generate-demo-library DIR | --write-models-folder DIR]");
    return 2;
}

// The files the search sidecar loads, with placeholder bytes, and the folder's version marker, so
// that the back end's models check finds a usable folder.
int write_models_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::string_view rel : velmo::models::kRequiredModelFiles) {
        std::filesystem::path p = dir / rel;
        std::filesystem::create_directories(p.parent_path(), ec);
        if (std::filesystem::exists(p, ec)) continue;
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) {
            err_line("models folder: cannot write " + p.string());
            return 1;
        }
        std::fputs("stand-in placeholder model\n", f);
        std::fclose(f);
    }
    std::FILE* m = std::fopen((dir / ".velmo-models-version").c_str(), "wb");
    if (!m) {
        err_line("models folder: cannot write the version marker in " + dir.string());
        return 1;
    }
    std::fputs("velmo-models-v1", m);
    std::fclose(m);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        if (argc == 3 && std::strcmp(argv[1], "--generate-demo-library") == 0) {
            auto n = generate_demo_library(argv[2]);
            if (!n) {
                err_line("demo library: " + n.error());
                return 1;
            }
            std::printf("wrote %d demo sounds\n", *n);
            return 0;
        }
        if (argc == 3 && std::strcmp(argv[1], "--write-models-folder") == 0)
            return write_models_folder(argv[2]);
        return usage();
    }

    const pid_t parent = ::getppid();
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM, SIGINT and SIGHUP end the server cleanly; they are taken by a waiting thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    if (sodium_init() < 0) {
        err_line("velmo-search-sidecar: cannot initialise libsodium");
        return 1;
    }
    std::string problems;
    const StandinConfig cfg = read_config(velmo::util::env_value, problems);
    if (!problems.empty()) err_line(problems.substr(0, problems.size() - 1));
    const TestSwitches& sw = cfg.switches;

    for (int i = 1; i <= sw.stderr_lines; ++i)
        err_line("velmo-search-sidecar: test line " + std::to_string(i) + " of " +
                 std::to_string(sw.stderr_lines));
    if (sw.exit_code && !sw.exit_delay) {
        if (sw.crash_report) write_crash_report();
        std::fflush(stdout);
        return *sw.exit_code;
    }
    if (cfg.token.empty())
        err_line(
            "velmo-search-sidecar: VELMO_SIDECAR_TOKEN is not set; every route but /ping will answer 401");

    std::error_code ec;
    std::filesystem::create_directories(cfg.data_dir, ec);
    auto store = Store::open(std::filesystem::path(cfg.data_dir) / "standin-index.sqlite3");
    if (!store) {
        err_line("velmo-search-sidecar: " + store.error());
        return 1;
    }
    Ingest ingest(**store, std::filesystem::path(cfg.data_dir) / velmo::wire::kIngestMarkerName);
    ingest.set_file_delay(cfg.switches.ingest_delay);

    if (!cfg.demo_library.empty() && (*store)->libraries().empty()) {
        const std::string root = normalize_root(std::filesystem::absolute(cfg.demo_library, ec).string());
        if (std::filesystem::is_directory(root, ec)) {
            if (auto st = (*store)->add_library(root); st)
                ingest.start({root}, false);
            else
                err_line("velmo-search-sidecar: demo library: " + st.error());
        } else {
            err_line("velmo-search-sidecar: demo library folder not found: " + cfg.demo_library);
        }
    }

    Server server(cfg, **store, ingest);
    auto port = server.bind();
    if (!port) {
        err_line("velmo-search-sidecar: " + port.error());
        return 1;
    }
    // Search by example and the browse listing read copies the store keeps in memory: make them
    // now, while the server starts (searches wait for the model meanwhile), not at the first page.
    std::thread warm([&] {
        (void)(*store)->with_vectors([](const VectorTable&) {});
        (void)(*store)->listing();
    });
    std::atomic<bool> served{false};
    std::thread serving([&] {
        server.run();
        served = true;
    });
    std::thread signals([&] {
        // A stop signal ends the server, and so does the end of the process that started it (the
        // sidecar is then handed to another parent): nothing would ever stop it otherwise.
        const timespec tick{0, 250 * 1000 * 1000};
        while (sigtimedwait(&stop_signals, nullptr, &tick) < 0) {
            if (errno != EAGAIN && errno != EINTR) break;
            if (parent != 1 && ::getppid() != parent) {
                err_line("velmo-search-sidecar: the process that started it has ended; stopping");
                break;
            }
        }
        // A stop that comes before the server runs would be lost: repeat it until serving ends.
        while (!served) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    if (!sw.omit_port_line) {
        if (sw.port_line_delay) std::this_thread::sleep_for(*sw.port_line_delay);
        std::printf("SIDECAR_PORT=%d\n", *port);
        std::fflush(stdout);
    }
    if (sw.exit_code && sw.exit_delay) {
        std::this_thread::sleep_for(*sw.exit_delay);
        if (sw.crash_report) write_crash_report();
        std::fflush(stdout);
        ::_exit(*sw.exit_code);
    }
    if (sw.crash_report) write_crash_report();

    serving.join();
    // The server has stopped (a signal arrived); make sure the signal thread ends too.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    warm.join();
    ingest.stop();
    return 0;
}
