// Test fixtures of the model store: minisign keys and signatures made with libsodium in minisign's
// own formats and gzip tar archives built entry by entry.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/minisign/minisign.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velmo::models::testing {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// SHA-256 as 64 lower-case hex digits, computed with libsodium (not the code under test).
inline std::string sha256_hex(std::string_view bytes) {
    // sodium_init returns 1 when the library is already set up, so calling it for each hash is
    // fine; only a negative value means failure.
    if (sodium_init() < 0) std::abort();
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    static const char* kDigits = "0123456789abcdef";
    for (unsigned char c : d) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A minisign key pair made here; nothing is stored.
struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Goes unchanged into both the public key text and each signature, which is how minisign
    // matches the two.
    unsigned char id[8];

    TestKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
    }
    ~TestKey() { sodium_memzero(sk, sizeof sk); }

    // The raw key is 2 + 8 + 32 = 42 bytes, a multiple of three, so its base64 is 56 characters
    // with no padding.
    std::string bare() const {
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(id), 8);
        raw.append(reinterpret_cast<const char*>(pk), 32);
        return platform::minisign::encode_base64(raw);
    }
    std::string key_file() const { return "untrusted comment: minisign public key\n" + bare() + "\n"; }
    // The form the updater configuration holds: base64 of the key file.
    std::string config_text() const { return platform::minisign::encode_base64(key_file()); }

    // Two signatures are made with the same key: one over the data, or over its 64-byte BLAKE2b
    // digest when prehashed, and one over that signature followed by the trusted comment. Altering
    // the comment afterwards therefore breaks the second one even though the data still verifies.
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string trusted = "timestamp:1700000000\tfile:manifest.json") const {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t len = data.size();
        if (prehashed) {
            crypto_generichash(digest, sizeof digest, msg, len, nullptr, 0);
            msg = digest;
            len = sizeof digest;
        }
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, msg, len, sk);
        // The tag tells a verifier whether to hash the data first: "ED" for the digest form, "Ed"
        // for a signature over the data itself.
        std::string sig_raw = prehashed ? "ED" : "Ed";
        sig_raw.append(reinterpret_cast<const char*>(id), 8);
        sig_raw.append(reinterpret_cast<const char*>(sig), 64);
        std::string global_msg(reinterpret_cast<const char*>(sig), 64);
        global_msg += trusted;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        return "untrusted comment: signature from minisign secret key\n" +
               platform::minisign::encode_base64(sig_raw) + "\ntrusted comment: " + trusted + "\n" +
               platform::minisign::encode_base64(std::string(reinterpret_cast<const char*>(global), 64)) +
               "\n";
    }
};

// A tar stream written header by header (ustar), so that any type flag or name can be tested.
class TarBuilder {
  public:
    // A name is cut at 100 bytes, the width of the ustar name field.
    TarBuilder& add(std::string name, std::string data, char type = '0', unsigned mode = 0644) {
        char h[512] = {};
        std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
        std::snprintf(h + 100, 8, "%07o", mode);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        // Numbers are octal text closed by a NUL: 4096 bytes of data give "00000010000".
        std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = type;
        // The literal is split so that the NUL and the version digits are not read as one octal
        // escape; joined, the parts give the eight bytes of magic and version.
        std::memcpy(h + 257,
                    "ustar\0"
                    "00",
                    8);
        // The checksum is taken with its own field read as spaces, so the blanks must be in place
        // before the sum and the digits written after it.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        h[155] = ' ';
        bytes_.append(h, 512);
        bytes_ += data;
        // Data is padded to whole 512-byte blocks: 5 bytes get 507 zeros, and the outer modulo
        // gives 512 bytes none.
        bytes_.append((512 - data.size() % 512) % 512, '\0');
        return *this;
    }
    TarBuilder& dir(std::string name) { return add(std::move(name), "", '5'); }
    // A pax extended header for the next entry.
    TarBuilder& pax(const std::string& key, const std::string& value) {
        std::string rec = " " + key + "=" + value + "\n";
        // A pax record starts with its own length, digits included, so the length is searched
        // upwards. For path=abc the rest is 10 characters: 11 would need 2 + 10 = 12, so the next
        // try, 12, fits and the record is "12 path=abc" with its newline.
        std::size_t len = rec.size() + 1;
        while (std::to_string(len).size() + rec.size() != len) ++len;
        return add("PaxHeader", std::to_string(len) + rec, 'x');
    }
    std::string tar() const { return bytes_ + std::string(1024, '\0'); }
    std::string tar_without_end() const { return bytes_; }
    std::string gz() const { return gzip(tar()); }

    static std::string gzip(const std::string& raw) {
        struct archive* a = archive_write_new();
        archive_write_add_filter_gzip(a);
        archive_write_set_format_raw(a);
        std::vector<char> out(raw.size() + 65536);
        std::size_t used = 0;
        archive_write_open_memory(a, out.data(), out.size(), &used);
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_pathname(e, "data");
        archive_write_header(a, e);
        archive_write_data(a, raw.data(), raw.size());
        archive_entry_free(e);
        // Closing flushes the last compressed bytes and the gzip trailer into the buffer, so the
        // used count is complete only after this call.
        archive_write_close(a);
        archive_write_free(a);
        return std::string(out.data(), used);
    }

  private:
    std::string bytes_;
};

}  // namespace velmo::models::testing
