/*
 * Tests the redaction of log text: redact_paths replaces each path it finds with path# and a keyed
 * digest, and cut_text limits the length. The digest lets two mentions of one path be matched
 * without showing it, which works only while the salt and the normalising of separators stay the
 * same. Expected tokens are built with the same digest function, so the path tests check where a
 * path starts and ends, and a separate test pins the digest to known values.
 */
#include <gtest/gtest.h>

#include <vector>

#include "diagnostics/redact.hpp"

namespace velmo::diagnostics {
namespace {

// Fixed salts make the digests repeatable; the second one shows that the digest depends on the
// salt.
const std::vector<unsigned char> kSalt(32, 0x5A);
const std::vector<unsigned char> kOtherSalt(32, 0x17);

std::string T(std::string_view path) { return "path#" + keyed_digest_hex(kSalt, path); }

TEST(Redaction, PathTable) {
    const std::string root = "root#0123456789abcdef";
    struct Case {
        std::string text;
        std::string expected;
    };
    // The rows mark the limits of a path. One slash between words is not enough (and/or) but two
    // are (a/b/c), a drive letter glued to a word does not count, and closing punctuation stays
    // outside unless its bracket opened inside the path. Words after a space join the path when
    // they lead to a file name, so kick 01.wav is taken in and now is not.
    const Case cases[] = {
        {"open failed: C:\\Program Files\\Sound Kit\\data.db (code 5)",
         "open failed: " + T("C:\\Program Files\\Sound Kit\\data.db") + " (code 5)"},
        {"fetch https://example.com/a/b/c.wav failed", "fetch https://example.com/a/b/c.wav failed"},
        // Pass one finds "/x.wav" after the colon; pass two then takes the whole file address.
        {"file:///C:/x.wav", T("file:///C:" + T("/x.wav"))},
        {"a/b/c", T("a/b/c")},
        {"and/or", "and/or"},
        {"kick.WAV", T("kick.WAV")},
        {"2.10", "2.10"},
        {"key=C:\\x\\y", "key=" + T("C:\\x\\y")},
        {"abcC:\\x", "abcC:\\x"},
        {"(C:\\a\\b.wav).", "(" + T("C:\\a\\b.wav") + ")."},
        {"C:\\a(b)", T("C:\\a(b)")},
        {"\\\\server\\share\\x", T("\\\\server\\share\\x")},
        {"/", "/"},
        {"C:\\ next", "C:\\ next"},
        {"path#0123456789abcdef", "path#0123456789abcdef"},
        {"\"/home/user/x.wav\",", "\"" + T("/home/user/x.wav") + "\","},
        {"no paths here.", "no paths here."},
        {"missing /home/u/My Samples/kick 01.wav now",
         "missing " + T("/home/u/My Samples/kick 01.wav") + " now"},
        {"at /a/b\nnext line", "at " + T("/a/b") + "\nnext line"},
        {"spawn /opt/velmo/bin: not found", "spawn " + T("/opt/velmo/bin") + ": not found"},
        {"line\x0b/etc/x", "line\x0b" + T("/etc/x")},  // no boundary, but white space for the words
    };
    for (const auto& c : cases) EXPECT_EQ(redact_paths(kSalt, c.text), c.expected) << c.text;

    // A root token with a relative tail: pass one tokenises the tail, pass two the pair.
    const std::string t1 = T("/Drums/kick.wav");
    // The final digest is taken over the token t1, not over the path, so it differs from T of that
    // path. The same input still gives the same result.
    EXPECT_EQ(redact_paths(kSalt, root + "/Drums/kick.wav"), root + "path#" + keyed_digest_hex(kSalt, t1));
}

TEST(Redaction, FiveUnconvincingWordsEndTheExtension) {
    EXPECT_EQ(redact_paths(kSalt, "/a/b one two three four x.wav"), T("/a/b one two three four x.wav"));
    // Four plain words may stand between the path and a later file name. With a fifth, the path
    // ends at /a/b and x.wav is redacted by itself.
    EXPECT_EQ(redact_paths(kSalt, "/a/b one two three four five x.wav"),
              T("/a/b") + " one two three four five " + T("x.wav"));
}

TEST(Redaction, DigestNormalisesSeparatorsButNotCase) {
    // Backslashes become slashes and trailing separators are dropped before hashing, so both
    // spellings of a folder share a digest.
    EXPECT_EQ(keyed_digest_hex(kSalt, "C:\\Music\\Kick\\"), keyed_digest_hex(kSalt, "C:/Music/Kick"));
    EXPECT_NE(keyed_digest_hex(kSalt, "C:/Music/Kick"), keyed_digest_hex(kSalt, "c:/music/kick"));
    EXPECT_EQ(keyed_digest_hex(kSalt, "///"), keyed_digest_hex(kSalt, "///"));
    // Text made only of separators must not shrink to nothing, or it would share the digest of the
    // empty string.
    EXPECT_NE(keyed_digest_hex(kSalt, "///"), keyed_digest_hex(kSalt, ""));
    EXPECT_NE(keyed_digest_hex(kSalt, "/x"), keyed_digest_hex(kOtherSalt, "/x"));
    const auto d = keyed_digest_hex(kSalt, "/x");
    ASSERT_EQ(d.size(), 16u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Redaction, DigestIsHmacSha256) {
    // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
    const std::vector<unsigned char> jefe{'J', 'e', 'f', 'e'};
    // The input holds no separators, so normalising leaves it alone and the known value applies.
    // Only the first 16 hex digits of the HMAC are kept, while sha256_hex returns all 64.
    EXPECT_EQ(keyed_digest_hex(jefe, "what do ya want for nothing?"), "5bdcc146bf60754e");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Redaction, TokenRecognition) {
    // Only the start of the text is tested, so more may follow. The prefix must be lower case, but
    // the 16 hex digits may be either.
    EXPECT_TRUE(is_redaction_token("path#0123456789ABCDEF and more"));
    EXPECT_TRUE(is_redaction_token("root#0123456789abcdef"));
    EXPECT_FALSE(is_redaction_token("path#0123456789abcde"));
    EXPECT_FALSE(is_redaction_token("path#0123456789abcdeg"));
    EXPECT_FALSE(is_redaction_token("Path#0123456789abcdef"));
}

TEST(Redaction, CutAt400ScalarValues) {
    EXPECT_EQ(cut_text(std::string(400, 'a')), std::string(400, 'a'));
    EXPECT_EQ(cut_text(std::string(500, 'a')), std::string(400, 'a') + "\xE2\x80\xA6");
    std::string wide;
    // 401 two-byte characters take 802 bytes. The limit counts characters, so 400 of them, 800
    // bytes, remain and none is split.
    for (int i = 0; i < 401; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(cut_text(wide), wide.substr(0, 800) + "\xE2\x80\xA6");
}

TEST(Redaction, InvalidUtf8IsConvertedFirst) {
    const std::string out = redact_paths(kSalt, std::string("bad \xFF byte /a/b"));
    EXPECT_EQ(out, "bad \xEF\xBF\xBD byte " + T("/a/b"));
}

}  // namespace
}  // namespace velmo::diagnostics
