/*
 * Checks the base64 codec: encoding uses the standard alphabet with '=' padding, and decoding
 * never fails and accepts malformed input. Known vectors and every byte value are round-tripped,
 * and null or empty input encodes to nothing. A table of odd inputs pins down the decoder's
 * lenient results.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the decoded bytes into a string so they can be compared with the plain text.
std::string as_string(const std::vector<unsigned char> &bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, EncodesTheStandardVectors) {
    struct Case {
        const char *plain;
        const char *encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded) << c.plain;
        EXPECT_EQ(as_string(base64_decode(c.encoded)), c.plain) << c.encoded;
    }
}

TEST(Base64, UsesPlusAndSlashAndRoundTripsEveryByte) {
    // Every 6-bit group of these bytes is 62 or 63, so the output uses only the two last
    // characters of the alphabet.
    const unsigned char high[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(high, sizeof high), "+/+/");

    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<unsigned char>(i);
    // Lengths 254, 255 and 256 leave 2, 0 and 1 bytes in the last group, which covers one '=', no
    // padding and two '='.
    for (size_t len : {size_t{254}, size_t{255}, size_t{256}}) {
        std::string enc = base64_encode(all.data(), len);
        // Four characters per started group of three: 254 gives 85 groups and 340 characters, and
        // 256 gives 86 groups and 344.
        EXPECT_EQ(enc.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(enc), std::vector<unsigned char>(all.begin(), all.begin() + len));
    }
}

TEST(Base64, EncodeOfNoDataIsEmpty) {
    // A null pointer gives an empty result whatever length comes with it.
    EXPECT_EQ(base64_encode(nullptr, 5), "");
    EXPECT_EQ(base64_encode("abc", 0), "");
}

// Decoding never fails: it drops trailing padding, takes floor(n * 3 / 4)
// bytes and counts anything outside the alphabet as zero.
TEST(Base64, DecodesLeniently) {
    struct Case {
        const char *name;
        std::string encoded;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {"padded single byte", "QQ==", {0x41}},
        {"padding missing", "QQ", {0x41}},
        {"extra padding", "QQ=====", {0x41}},
        {"lone character gives nothing", "Q", {}},
        {"only padding", "====", {}},
        {"empty", "", {}},
        {"invalid characters count as zero", "QQ!!", {0x41, 0x00, 0x00}},
        {"inner padding counts as zero", "QQ=A", {0x41, 0x00, 0x00}},
        {"high bytes count as zero", std::string("QQ\x80\xff", 4), {0x41, 0x00, 0x00}},
        {"white space is not skipped", "Zm9v\nYmFy", {'f', 'o', 'o', 0x01, 0x89, 0x85}},
    };
    // In the last case the newline counts as a zero sextet, so the 9 characters give floor(27 / 4)
    // = 6 bytes and the last three are not the letters of bar.
    for (const Case &c : cases)
        EXPECT_EQ(base64_decode(c.encoded), c.bytes) << c.name;
}

}  // namespace
