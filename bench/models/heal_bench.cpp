// A whole verified heal of a 200 MB model archive from a loopback model server (manifest and
// signatures, download with SHA-256, streamed signature check, unpack and swap), beside a plain
// libcurl download of the same archive to a file in the same run. Prints the throughput ratio
// (heal / plain download) of the fastest runs; the goal is at least 0.7. VELMO_BENCH_PHASES=1 prints
// when each phase of the heal began.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "fixtures.hpp"
#include "model_server.hpp"
#include "models/fetch.hpp"
#include "models/heal.hpp"
#include "models/install.hpp"

namespace fs = std::filesystem;
using namespace velmo::models;

namespace {

constexpr std::size_t kModelBytes = 200u * 1024 * 1024;

struct World {
    testing::TempDir dir;
    testing::ModelServer server;
    testing::TestKey key;
    std::string archive_name = "velmo-models-v1-windows-x86_64.tar.gz";
    std::uint64_t archive_size = 0;

    World() {
        std::string model(kModelBytes, '\0');
        unsigned char seed[32] = {7};
        randombytes_buf_deterministic(model.data(), model.size(), seed);
        testing::TarBuilder b;
        nlohmann::json files = nlohmann::json::array();
        std::uint64_t unpacked = 0;
        for (auto p : kRequiredModelFiles) {
            const std::string& content = std::string(p) == "clap/clap_audio.onnx" ? model : std::string(p);
            b.add(std::string(p), content);
            files.push_back({{"path", std::string(p)}, {"size", content.size()}});
            unpacked += content.size();
        }
        std::string archive = b.gz();
        archive_size = archive.size();
        std::string manifest =
            nlohmann::json{{"schema", 1},
                           {"models_version", "velmo-models-v1"},
                           {"platforms",
                            {{"windows-x86_64",
                              {{"filename", archive_name},
                               {"size", archive.size()},
                               {"sha256", testing::sha256_hex(archive)},
                               {"unpacked_bytes", unpacked},
                               {"files", files}}}}}}
                .dump();
        server.put("manifest.json", manifest);
        server.put("manifest.json.sig", key.sign(manifest));
        server.put(archive_name + ".sig", key.sign(archive));
        server.put(archive_name, std::move(archive));
    }
};

World& world() {
    static World w;
    return w;
}

double g_best_heal = std::numeric_limits<double>::max();
double g_best_curl = std::numeric_limits<double>::max();

std::size_t to_file(char* p, std::size_t size, std::size_t n, void* f) {
    return std::fwrite(p, size, n, static_cast<std::FILE*>(f));
}

void BM_PlainCurlDownload(benchmark::State& state) {
    World& w = world();
    fs::path out = w.dir.path() / "plain.bin";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::FILE* f = std::fopen(out.c_str(), "wb");
        CURL* c = curl_easy_init();
        std::string url = w.server.base_url() + w.archive_name;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
        CURLcode rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        std::fclose(f);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != CURLE_OK || fs::file_size(out) != w.archive_size) state.SkipWithError("plain download failed");
        g_best_curl = std::min(g_best_curl, s);
        state.SetIterationTime(s);
        fs::remove(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.archive_size));
}

void BM_VerifiedHeal(benchmark::State& state) {
    World& w = world();
    fs::path models = w.dir.path() / "app" / "models";
    HealConfig config{"", models, w.server.base_url(), w.key.config_text()};
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(models, ec);
        auto t0 = std::chrono::steady_clock::now();
        HealOutcome o = run_models_heal(
            config, std::make_shared<std::atomic<bool>>(false),
            [t0](HealState st) {
                if (std::getenv("VELMO_BENCH_PHASES") && st.phase != HealPhase::downloading)
                    std::fprintf(stderr, "%s at %.3f s\n", std::string(phase_name(st.phase)).c_str(),
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            },
            [] {});
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!o.healed) state.SkipWithError(o.error.c_str());
        g_best_heal = std::min(g_best_heal, s);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.archive_size));
}

// The fastest of three runs of each is compared.
BENCHMARK(BM_PlainCurlDownload)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifiedHeal)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    world();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_best_heal < std::numeric_limits<double>::max() && g_best_curl < std::numeric_limits<double>::max()) {
        double mb = static_cast<double>(world().archive_size) / 1e6;
        std::printf("archive %.1f MB: plain download %.0f MB/s, verified heal %.0f MB/s, ratio %.2f (goal >= 0.70)\n", mb,
                    mb / g_best_curl, mb / g_best_heal, g_best_curl / g_best_heal);
    }
    curl_global_cleanup();
    return 0;
}
