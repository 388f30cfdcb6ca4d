// A whole verified heal of a 200 MB model archive from a loopback model server (manifest and
// signatures, download with SHA-256, the signature's prehash and the unpack alongside, signature
// check, the unpack's end and the swap), alternating with a plain libcurl download of the same
// archive to a file. Prints every run with the time of each phase of the heal, p50/p99/max of each,
// and the throughput ratio (heal / plain download) of the slowest runs; the goal is at least 0.7.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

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
        std::string manifest = nlohmann::json{{"schema", 1},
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

std::size_t to_file(char* p, std::size_t size, std::size_t n, void* f) {
    return std::fwrite(p, size, n, static_cast<std::FILE*>(f));
}

// One plain libcurl download of the archive to a file; seconds.
double plain_download(World& w) {
    fs::path out = w.dir.path() / "plain.bin";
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
    if (rc != CURLE_OK || fs::file_size(out) != w.archive_size) {
        std::fprintf(stderr, "plain download failed\n");
        std::exit(1);
    }
    fs::remove(out);
    return s;
}

// The phases of one heal, in seconds: manifest and signatures (until the first download report,
// so the archive's first byte is in it), download (the unpack runs alongside), signature check,
// install (the rest of the unpack, the checks and the swap).
struct HealRun {
    double total = 0, signed_files = 0, download = 0, verify = 0, install = 0;
};

HealRun verified_heal(World& w) {
    fs::path models = w.dir.path() / "app" / "models";
    HealConfig config{models, w.server.base_url(), w.key.config_text()};
    std::error_code ec;
    fs::remove_all(models, ec);
    auto t0 = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    double first_download = -1, verifying = -1, installing = -1;
    HealOutcome o = run_models_heal(
        config, std::make_shared<std::atomic<bool>>(false),
        [&](HealState st) {
            if (st.phase == HealPhase::downloading && first_download < 0) first_download = since();
            if (st.phase == HealPhase::verifying) verifying = since();
            if (st.phase == HealPhase::installing) installing = since();
        },
        [] {});
    HealRun r;
    r.total = since();
    if (!o.healed) {
        std::fprintf(stderr, "heal failed: %s\n", o.error.c_str());
        std::exit(1);
    }
    r.signed_files = first_download;
    r.download = verifying - first_download;
    r.verify = installing - verifying;
    r.install = r.total - installing;
    return r;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// Plain downloads and heals alternate, so that both meet the same load of the machine.
void BM_PlainDownloadAndVerifiedHeal(benchmark::State& state) {
    World& w = world();
    const int runs = static_cast<int>(state.range(0));
    std::vector<double> plain, heal, signed_files, download, verify, install;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            plain.push_back(plain_download(w));
            HealRun r = verified_heal(w);
            heal.push_back(r.total);
            signed_files.push_back(r.signed_files);
            download.push_back(r.download);
            verify.push_back(r.verify);
            install.push_back(r.install);
            std::printf(
                "run %d: plain %.3f s | heal %.3f s = signed files %.3f + download %.3f + verify %.3f + "
                "install %.3f\n",
                i + 1, plain.back(), r.total, r.signed_files, r.download, r.verify, r.install);
        }
    }
    const double mb = static_cast<double>(w.archive_size) / 1e6;
    auto row = [&](const char* name, const std::vector<double>& v) {
        std::printf("%-14s p50 %.3f s  p99 %.3f s  max %.3f s\n", name, percentile(v, 0.5),
                    percentile(v, 0.99), percentile(v, 1.0));
    };
    std::printf("archive %.1f MB, %d runs each\n", mb, runs);
    row("plain", plain);
    row("heal", heal);
    row("  signed files", signed_files);
    row("  download", download);
    row("  verify", verify);
    row("  install", install);
    const double worst = percentile(plain, 1.0) / percentile(heal, 1.0);
    const double p99 = percentile(plain, 0.99) / percentile(heal, 0.99);
    std::printf(
        "slowest runs: plain download %.0f MB/s, verified heal %.0f MB/s, ratio %.2f (p99 ratio %.2f; goal "
        ">= 0.70)\n",
        mb / percentile(plain, 1.0), mb / percentile(heal, 1.0), worst, p99);
    state.counters["ratio_max"] = worst;
}

BENCHMARK(BM_PlainDownloadAndVerifiedHeal)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    world();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
