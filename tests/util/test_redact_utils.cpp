#include "util/redact_utils.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <strings.h>

#include "util/logger.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

using Json = nlohmann::ordered_json;

namespace {

std::string redact(std::string_view text) {
    std::optional<std::string> out = redact_sensitive_text(text);
    EXPECT_TRUE(out.has_value()) << "no result for a non-empty text";
    return out.value_or(std::string());
}

// The documented mask, written out independently of mask_token.
std::string expected_mask(std::string_view v) {
    if (v.size() < 18)
        return "***";
    return std::string(v.substr(0, 6)) + "..." + std::string(v.substr(v.size() - 4));
}

// Redaction must be on for these tests whatever the caller's environment says.
class RedactTest : public ::testing::Test {
  protected:
    ScopedEnv on_{"VORNIX_REDACT_SECRETS", nullptr};
};

// No known secret before or after the scope.
struct KnownSecretScope {
    KnownSecretScope() { redact_clear_known_secrets(); }
    ~KnownSecretScope() { redact_clear_known_secrets(); }
    KnownSecretScope(const KnownSecretScope &) = delete;
    KnownSecretScope &operator=(const KnownSecretScope &) = delete;
};

TEST(MaskToken, ShortValuesVanishLongOnesKeepTheirEnds) {
    EXPECT_EQ(mask_token(""), "***");
    EXPECT_EQ(mask_token("hunter2"), "***");
    EXPECT_EQ(mask_token("12345678901234567"), "***");  // 17 bytes
    EXPECT_EQ(mask_token("123456789012345678"), "123456...5678");  // 18 bytes
    EXPECT_EQ(mask_token("ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl"), "ghp_j2...xUdl");
}

TEST_F(RedactTest, EmptyTextHasNoResult) {
    EXPECT_FALSE(redact_sensitive_text("").has_value());
    EXPECT_FALSE(redact_sensitive_text(std::string_view()).has_value());
}

TEST_F(RedactTest, TextWithoutSecretsComesBackUnchanged) {
    const std::string text =
        "[12/40] Building CXX object src/util/file_utils.cpp.o\n"
        "int token_count = 0; // tokens: 3\n"
        "{\"id\": 7, \"name\": \"task-runner\", \"url\": \"https://example.com/a?b=c\"}\n"
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(redact(text), text);
}

// ---------------------------------------------------------------------------
// Pass 1: vendor tokens.

struct VendorCase {
    const char *vendor;
    const char *prefix;
    const char *token;      // a real-looking token of the documented shape
    size_t min_after;       // minimum characters after the prefix
    const char *glued_tail; // a token character outside the class, or nullptr
};

const VendorCase kVendors[] = {
    {"OpenAI", "sk-", "sk-proj-U8JZpDE0iGXlD6gNCFba_EPFjbD0kH8-Oool8DklZDOC", 10, nullptr},
    {"GitHub classic", "ghp_", "ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl", 10, "_x"},
    {"GitHub fine-grained", "github_pat_",
     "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",
     10, "-x"},
    {"Slack", "xoxb-", "xoxb-2917034236-6712768426846-Wr4Y9OJFLJOqOAf1lLQSAJai", 10, "_x"},
    {"Google", "AIza", "AIzaSyXnkU8Is2g8nprvDd53x83rzjZZZZGeoZD", 30, nullptr},
    {"Perplexity", "pplx-", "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", 10, "_x"},
    {"fal", "fal_", "fal_1sKhBN88hXJsi6BwhTp3Fs2QhX6KWxOi", 10, nullptr},
    {"Firecrawl", "fc-", "fc-a767c76fb008f86bebb2737f6a6f0fb2", 10, "-x"},
    {"Browserbase", "bb_live_", "bb_live_1qH6YytwMe4LbyoVFz8uZdZv8Fu", 10, nullptr},
    {"AWS", "AKIA", "AKIAKKIBJ5J6WJIBAGI3", 16, "Q"},
    {"Stripe live", "sk_live_", "sk_live_3M03NBQNSgPwlUQia1ID6vW5", 10, "_x"},
    {"Stripe test", "sk_test_", "sk_test_dql05ha064gIiJhgB3cxLmAx", 10, "-x"},
    {"Stripe restricted", "rk_live_", "rk_live_zJLJenuHjDUrhhjeyxG4jDPM", 10, "_x"},
    {"SendGrid", "SG.", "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", 10,
     nullptr},
    {"Hugging Face", "hf_", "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", 10, "_x"},
    {"Replicate", "r8_", "r8_YVhnSg9EH6yO4GFQRC5xLRwI0b26r08QZJi6g", 10, "-x"},
    {"npm", "npm_", "npm_kfsUFRDzsLb5ER8BoFzQFm2OEQ3HdAVja76R", 10, "_x"},
    {"PyPI", "pypi-", "pypi-AgEIcHlwaS5vcmcnIChtP8HKQDLM7ToThwNScgrLRWzBQCABugjMgeP", 10, nullptr},
    {"DigitalOcean PAT", "dop_v1_",
     "dop_v1_e3dfc967a64cb14028d512c9791e558e08baa7196b50ac2f86702824c1c09972", 10, "_x"},
    {"DigitalOcean OAuth", "doo_v1_",
     "doo_v1_4caf4941d4072014b3ce107f80e222f828767efc2f91624a8940f1f836f99eee", 10, "-x"},
};

TEST_F(RedactTest, VendorTokensStandingAloneAreMasked) {
    for (const VendorCase &c : kVendors) {
        SCOPED_TRACE(c.vendor);
        const std::string tok = c.token;
        // In prose, quoted, at the very start and at the very end of the text.
        EXPECT_EQ(redact("found " + tok + " in log\n"), "found " + expected_mask(tok) + " in log\n");
        EXPECT_EQ(redact("key='" + tok + "'"), "key='" + expected_mask(tok) + "'");
        EXPECT_EQ(redact(tok), expected_mask(tok));
        EXPECT_EQ(redact("(" + tok + ")," + tok), "(" + expected_mask(tok) + ")," + expected_mask(tok));
        // Exactly the minimum length after the prefix is enough.
        std::string shortest = std::string(c.prefix) + std::string(c.min_after, '7');
        EXPECT_EQ(redact(" " + shortest + " "), " " + expected_mask(shortest) + " ");
    }
}

TEST_F(RedactTest, VendorNearMissesAreLeftAlone) {
    for (const VendorCase &c : kVendors) {
        SCOPED_TRACE(c.vendor);
        const std::string tok = c.token;
        // Glued to a preceding letter, digit, "_" or "-": part of a longer word.
        for (const char *before : {"x", "9", "_", "-"}) {
            std::string text = std::string("id ") + before + tok + " end";
            EXPECT_EQ(redact(text), text) << "glued after " << before;
        }
        // Followed directly by a token character the class does not take.
        if (c.glued_tail) {
            std::string text = "id " + tok + c.glued_tail + " end";
            EXPECT_EQ(redact(text), text);
        }
        // One character short of the minimum.
        std::string too_short = std::string(c.prefix) + std::string(c.min_after - 1, '7');
        EXPECT_EQ(redact(" " + too_short + " "), " " + too_short + " ");
    }
    // The prefixes are case-sensitive.
    for (const char *text : {"akiakkibj5j6wjibagi3", "GHP_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl",
                             "Sk-proj-U8JZpDE0iGXlD6gNCFba", "aiza" "SyXnkU8Is2g8nprvDd53x83rzjZZZZGeoZD"})
        EXPECT_EQ(redact(text), text);
}

TEST_F(RedactTest, GithubTokenMaskMatchesTheDocumentedExample) {
    EXPECT_EQ(redact("token ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl\n"), "token ghp_j2...xUdl\n");
    EXPECT_EQ(redact("xghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl"),
              "xghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl");
}

TEST_F(RedactTest, SendGridSecretHalfIsMaskedToo) {
    // The key id stops at the second dot; the secret after it must not survive.
    const std::string key = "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";
    std::string out = redact("SENDGRID=" + key + "\n");
    EXPECT_EQ(out.find("gizeg8Psh4487"), std::string::npos) << out;
    EXPECT_EQ(redact(key + "."), "SG.RCx...J8tp.");
    // A dot followed by something too short to be the secret ends the token.
    EXPECT_EQ(redact("SG.RCxGgcjBw56EcUngmgMsRc.ab"), "SG.RCx...MsRc.ab");
}

TEST_F(RedactTest, BytesBeyondAnEmbeddedNulAreStillScanned) {
    std::string text("bin\0ary ", 8);
    text += "ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl";
    EXPECT_EQ(redact(text), std::string("bin\0ary ", 8) + "ghp_j2...xUdl");
}

// ---------------------------------------------------------------------------
// Passes 2 to 6.

struct RewriteCase {
    const char *name;
    const char *input;
    const char *output;
};

void expect_rewrites(const std::vector<RewriteCase> &cases) {
    for (const RewriteCase &c : cases)
        EXPECT_EQ(redact(c.input), c.output) << c.name;
}

TEST_F(RedactTest, Assignments) {
    expect_rewrites({
        {"short quoted value, blanks around =", "OPENAI_API_KEY = \"abc\"",
         "OPENAI_API_KEY=\"***\""},
        {"single quotes, tabs", "DB_PASSWORD\t=\t'correct-horse-battery-staple'",
         "DB_PASSWORD='correc...aple'"},
        {"unquoted in a shell line", "export GITHUB_TOKEN=abcdef0123456789abcdef && make",
         "export GITHUB_TOKEN=abcdef...cdef && make"},
        {"any case, keyword inside the name", "my_Secret_key=s3cr3t\n", "my_Secret_key=***\n"},
        {"value ends at a blank", "x_auth=abc def", "x_auth=*** def"},
        {"value ends at a quote", "my_password = \"value with spaces\"",
         "my_password=\"*** with spaces\""},
        {"credential and passwd", "AWS_CREDENTIAL=1 root_passwd=2", "AWS_CREDENTIAL=*** root_passwd=***"},
        // The name needs a character in front of its keyword.
        {"bare keyword name", "TOKEN=abcdef0123456789abcdef", "TOKEN=abcdef0123456789abcdef"},
        {"no keyword", "MAX_KEYS=42 path=/tmp", "MAX_KEYS=42 path=/tmp"},
        {"no value", "my_token= \n", "my_token= \n"},
        {"empty quoted value", "my_token=\"\"", "my_token=\"\""},
    });
}

TEST_F(RedactTest, JsonMembers) {
    expect_rewrites({
        {"password", "{\"user\": \"ci\", \"password\": \"hunter2\"}",
         "{\"user\": \"ci\", \"password\": \"***\"}"},
        {"pass is not a key of ours", "{\"pass\": \"hunter2\"}", "{\"pass\": \"hunter2\"}"},
        {"blanks normalised, long value", "{\"Access_Token\" :\t\"abcdefghijklmnopqrstuvwxyz\"}",
         "{\"Access_Token\": \"abcdef...wxyz\"}"},
        {"api_key and apiKey", "{\"api_key\":\"k1\",\"apiKey\":\"k2\"}",
         "{\"api_key\": \"***\",\"apiKey\": \"***\"}"},
        {"value over two lines", "{\"secret\": \"line one\nline two\"}", "{\"secret\": \"***\"}"},
        {"empty value", "{\"token\": \"\", \"x\": 1}", "{\"token\": \"\", \"x\": 1}"},
        {"non-string value", "{\"token\": 12}", "{\"token\": 12}"},
    });
}

TEST_F(RedactTest, BearerHeaders) {
    expect_rewrites({
        {"curl header", "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig' x",
         "curl -H 'Authorization: Bearer eyJhbG...sig' x"},
        {"short token", "authorization:bearer\tabcdefgh\n", "authorization:bearer\t***\n"},
        {"shorter than 8", "Authorization: Bearer abc", "Authorization: Bearer abc"},
        {"no blank after Bearer", "Authorization: Bearerabcdefghijk", "Authorization: Bearerabcdefghijk"},
    });
}

TEST_F(RedactTest, ChatBotTokens) {
    expect_rewrites({
        {"with bot", "https://api.telegram.org/bot110201543:AAHdqTcvCH1vGWJxfSe1ofSAs0K5PALDsaw/getMe",
         "https://api.telegram.org/bot110201543:***/getMe"},
        {"digits only", "TG=7213808860:AAH1bjqpKKW3maRSPAxzIU-0v6xNuq2-NjM",
         "TG=7213808860:***"},
        {"seven digits", "1234567:AAHdqTcvCH1vGWJxfSe1ofSAs0K5PALDsaw",
         "1234567:AAHdqTcvCH1vGWJxfSe1ofSAs0K5PALDsaw"},
        {"secret of 29", "12345678:AAHdqTcvCH1vGWJxfSe1ofSAs0K5P", "12345678:AAHdqTcvCH1vGWJxfSe1ofSAs0K5P"},
    });
}

TEST_F(RedactTest, ConnectionUrls) {
    expect_rewrites({
        {"postgres", "DATABASE_URL=postgres://app:s3cr3t@db.example.com:5432/app",
         "DATABASE_URL=postgres://app:***@db.example.com:5432/app"},
        {"mongodb+srv, any case", "MONGODB+SRV://admin:pa:ss@cluster0.example.net/",
         "MONGODB+SRV://admin:***@cluster0.example.net/"},
        {"redis in prose", "connect redis://default:hunter2@cache:6379 now",
         "connect redis://default:***@cache:6379 now"},
        {"postgresql and amqp", "postgresql://u:p@h amqp://guest:guest@mq",
         "postgresql://u:***@h amqp://guest:***@mq"},
        {"https is not a database", "https://user:password@example.com",
         "https://user:password@example.com"},
        {"no user", "redis://:password@cache", "redis://:password@cache"},
        {"no password", "mysql://root@localhost/db", "mysql://root@localhost/db"},
    });
}

// ---------------------------------------------------------------------------
// Private-key blocks.

TEST_F(RedactTest, PrivateKeyBlocks) {
    const std::string key = "-----BEGIN RSA PRIVATE KEY-----\n"
                            "MIIEowIBAAKCAQEAwJ1Y0c2Ew1S8cKx4b9Vq8u7E2s0s8Wn3kFh4nB9z\n"
                            "pQ2u5cYtZ1Wm3eLq9Xv0rA7dK8fH2gJ6sN4bT1yU5iO3pE9wR2qX8cV0\n"
                            "-----END RSA PRIVATE KEY-----";
    const std::string cert = "-----BEGIN CERTIFICATE-----\n"
                             "MIIBszCCAVmgAwIBAgIUQ2tX\n"
                             "-----END CERTIFICATE-----\n";
    expect_rewrites({
        {"whole block, END line included", ("cat id_rsa\n" + key + "\n$ ").c_str(),
         "cat id_rsa\n[REDACTED PRIVATE KEY]\n$ "},
        {"two blocks", (key + "\n--\n" + key).c_str(),
         "[REDACTED PRIVATE KEY]\n--\n[REDACTED PRIVATE KEY]"},
        {"certificate alone", cert.c_str(), cert.c_str()},
        {"begin without a label anywhere", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----"},
        {"END line without closing dashes", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY\nnext",
         "[REDACTED PRIVATE KEY] PRIVATE KEY\nnext"},
        {"escaped inside JSON", "{\"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n-----END PRIVATE KEY-----\\n\"}",
         "{\"private_key\": \"[REDACTED PRIVATE KEY]\\n\"}"},
    });
    // A certificate followed by a key: the scan pairs the first begin line
    // with the key's label, so the certificate goes with the key.
    EXPECT_EQ(redact(cert + key + "\n"), "[REDACTED PRIVATE KEY]\n");
}

TEST_F(RedactTest, KeyBlockWithoutEndIsMaskedToTheEnd) {
    // A Read range or an output head can cut the block before its end line;
    // the body must not come through.
    const std::string head = "$ head -c 120 key.pem\n";
    const std::string cut = "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                            "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                            "QyNTUxOQAAACDy";
    EXPECT_EQ(redact(head + cut), head + "[REDACTED PRIVATE KEY]");
    // Also when a complete block comes first.
    const std::string whole = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    EXPECT_EQ(redact(whole + "text\n" + cut), "[REDACTED PRIVATE KEY]\ntext\n[REDACTED PRIVATE KEY]");
    EXPECT_EQ(redact_private_key_blocks("a -----BEGIN EC PRIVATE KEY----- b"), "a [REDACTED PRIVATE KEY]");
}

TEST_F(RedactTest, KeyBlockAcrossChunkCutsIsReplaced) {
    // The block step runs on the joined text, so chunking cannot split a key.
    std::string text;
    while (text.size() < 131000)
        text += "filler line of build output\n";
    text += "-----BEGIN PRIVATE KEY-----\n";
    for (int i = 0; i < 100; ++i)
        text += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCy1yG25m+cplha\n";
    text += "-----END PRIVATE KEY-----\ntail\n";
    std::string out = redact(text);
    EXPECT_EQ(out.find("MIIEvQIBADAN"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 28), "[REDACTED PRIVATE KEY]\ntail\n");
}

// ---------------------------------------------------------------------------
// Chunking.

std::vector<size_t> chunk_ends(std::string_view text) {
    std::vector<size_t> ends;
    for (size_t start = 0; start < text.size();) {
        size_t end = redact_chunk_end(text, start);
        EXPECT_GT(end, start);
        EXPECT_LE(end - start, 131072u);
        if (end <= start)
            break;
        ends.push_back(end);
        start = end;
    }
    return ends;
}

// Appends lines until text is exactly `size` bytes long, every line ending in "\n".
void fill_lines_to(std::string &text, size_t size) {
    static const std::string line = "[ 42%] Building CXX object src/util/module.cpp.o\n";
    while (text.size() + line.size() + 2 <= size)
        text += line;
    ASSERT_GE(size - text.size(), 1u);
    text += std::string(size - text.size() - 1, '.') + "\n";
}

TEST_F(RedactTest, ShortLinesOf300KiBGoInThreeChunksCutAtLineBreaks) {
    // Each token is placed so that a cut at exactly 128 KiB from its chunk's
    // start would fall 8 bytes into it, leaving "ghp_" and four characters on
    // one side: too short to be recognised there, and no prefix on the other.
    const std::string tok1 = "ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl";
    const std::string tok2 = "ghp_Q1w2E3r4T5y6U7i8O9p0AaSsDdFfGgHhJjKk";
    std::string text;
    const size_t line1 = 131072 - 8 - 6;  // "token " precedes the token on its line
    fill_lines_to(text, line1);
    text += "token " + tok1 + "\n";
    const size_t line2 = line1 + 131072 - 8 - 6;
    fill_lines_to(text, line2);
    text += "token " + tok2 + "\n";
    fill_lines_to(text, 300 * 1024);
    ASSERT_EQ(text.size(), 307200u);

    std::vector<size_t> ends = chunk_ends(text);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0], line1);
    EXPECT_EQ(ends[1], line2);
    for (size_t end : ends)
        EXPECT_EQ(text[end - 1], '\n');

    // The observable effect: both tokens survive the cuts whole and are masked.
    std::string out = redact(text);
    EXPECT_EQ(out.find(tok1), std::string::npos);
    EXPECT_EQ(out.find(tok2), std::string::npos);
    EXPECT_NE(out.find("token ghp_j2...xUdl\n"), std::string::npos);
    EXPECT_NE(out.find("token ghp_Q1...JjKk\n"), std::string::npos);
    EXPECT_EQ(out.size(), text.size() - 2 * (tok1.size() - 13));
}

TEST_F(RedactTest, WithoutLineBreaksTheCutFallsBeforeALateSpace) {
    std::string words;
    while (words.size() < 300000)
        words += "abcdefg ";
    for (size_t end : chunk_ends(words)) {
        if (end < words.size()) {
            EXPECT_EQ(words[end], ' ') << "cut at " << end;
        }
    }
    // The only space within the first 64 KiB: cut hard at 128 KiB.
    std::string early(200000, 'x');
    early[1000] = ' ';
    EXPECT_EQ(redact_chunk_end(early, 0), 131072u);
    // A space just past 64 KiB from the chunk's start is late enough.
    early[65537] = ' ';
    EXPECT_EQ(redact_chunk_end(early, 0), 65537u);
    early[65537] = 'x';
    early[65536] = ' ';
    EXPECT_EQ(redact_chunk_end(early, 0), 131072u);
    // A line feed wins over a later space, and the cut comes after it.
    early[70000] = '\n';
    early[100000] = ' ';
    EXPECT_EQ(redact_chunk_end(early, 0), 70001u);
    // No more than 128 KiB left: one chunk.
    EXPECT_EQ(redact_chunk_end(std::string(131072, 'x'), 0), 131072u);
}

TEST_F(RedactTest, SecretAcrossAChunkCutIsMaskedAsAnywhereElse) {
    // Each secret is slid across the first cut byte by byte, in text that
    // forces a hard or a space cut (commas) and, when it spans lines, in text
    // of short lines (cuts after a line feed); whichever byte of it the cut
    // falls on, the result is what the secret gives away from any cut.
    KnownSecretScope known;
    ASSERT_EQ(redact_add_known_secret("plainsecretvalue1234"), 0);
    const std::string key_block = "-----BEGIN PRIVATE KEY-----\n"
                                  "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCy1yG25m\n"
                                  "-----END PRIVATE KEY-----";
    struct Secret {
        const char *name;
        std::string text;
        bool masked;  // false: a near miss that must stay as it is
    };
    const Secret secrets[] = {
        {"vendor token", "ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl", true},
        {"token glued on the left", "xghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl", false},
        {"assignment with blanks", "MY_API_TOKEN = 'abcdef0123456789abcdef0123'", true},
        {"assignment", "DB_PASSWORD=abcdef0123456789abcdef0123", true},
        {"JSON member over two lines", "{\"secret\": \"line one\nline two of the secret\"}", true},
        {"bearer header", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl", true},
        {"chat-bot token", "bot110201543:AAHdqTcvCH1vGWJxfSe1ofSAs0K5PALDsaw", true},
        {"connection URL", "postgres://app:s3cr3t-pass@db.example.com:5432/app", true},
        {"private key", key_block, true},
        {"known value", "plainsecretvalue1234", true},
    };
    const size_t cut = 131072;
    for (const auto &[name, secret, masked] : secrets) {
        // Nothing before the secret that a cut would prefer; a blank after it
        // ends every token.
        const std::string framed = "," + secret + " ";
        const std::string want = redact(framed);
        ASSERT_EQ(want != framed, masked) << name << ": " << want;
        for (bool lines : {false, true}) {
            if (lines && secret.find('\n') == std::string::npos)
                continue;  // a line-feed cut cannot fall inside it
            for (size_t before = cut - framed.size() - 1; before <= cut + 1; ++before) {
                std::string head;
                if (lines) {
                    fill_lines_to(head, before);
                } else {
                    head.assign(before, ',');
                }
                const std::string tail = lines ? "\n" + std::string(200, '.') + "\n" : std::string(300, ',');
                EXPECT_EQ(redact(head + framed + tail), head + want + tail)
                    << name << (lines ? ", lines" : ", commas") << ", secret at " << before + 1;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The switch and the match limit.

TEST(RedactSwitch, OffValuesReturnTheTextUnchanged) {
    const std::string text = "OPENAI_API_KEY=sk-proj-U8JZpDE0iGXlD6gNCFba\n-----BEGIN PRIVATE KEY-----\nx";
    for (const char *off : {"0", "false", "FALSE", "no", "No", "off", "OFF", "oFf"}) {
        ScopedEnv env("VORNIX_REDACT_SECRETS", off);
        EXPECT_EQ(redact(text), text) << off;
    }
    for (const char *on : {"1", "true", "yes", "on", "", "disabled", "offf"}) {
        ScopedEnv env("VORNIX_REDACT_SECRETS", on);
        EXPECT_EQ(redact(text), "OPENAI_API_KEY=***\n[REDACTED PRIVATE KEY]") << on;
    }
    ScopedEnv env("VORNIX_REDACT_SECRETS", nullptr);
    EXPECT_NE(redact(text), text);
}

TEST_F(RedactTest, MatchLimitCopiesTheRestAndWarns) {
    TempDir dir;
    const std::string log_path = dir.file("vornix.log");
    ASSERT_EQ(log_init_with_path(log_path.c_str()), 0);

    const std::string a = "ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl";
    const std::string text = a + " " + a + " " + a + " " + a + "\n";
    EXPECT_EQ(redact_run_pass(1, text, 2),
              "ghp_j2...xUdl ghp_j2...xUdl " + a + " " + a + "\n");
    // Reaching the limit with nothing left to match is no reason to warn.
    EXPECT_EQ(redact_run_pass(1, a + " " + a, 2), "ghp_j2...xUdl ghp_j2...xUdl");
    EXPECT_EQ(redact_run_pass(1, text), "ghp_j2...xUdl ghp_j2...xUdl ghp_j2...xUdl ghp_j2...xUdl\n");
    log_flush();
    log_shutdown();

    std::string log = read_text_file(log_path);
    const std::string warn = "[REDACT] Pass exceeded 3 regexec calls; remaining text copied unredacted";
    size_t at = log.find(warn);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warn, at + 1), std::string::npos) << "warned more than once: " << log;
}

TEST_F(RedactTest, PassesRunInOrderOverEachOthersOutput) {
    // Pass 1 masks the token, then pass 2 sees the masked value and masks that
    // again; pass 4 takes the closing quote into the token it masks.
    EXPECT_EQ(redact("HF_TOKEN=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 run"), "HF_TOKEN=*** run");
    EXPECT_EQ(redact("-H \"Authorization: Bearer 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\""),
              "-H \"Authorization: Bearer ***");
    EXPECT_EQ(redact_run_pass(0, "a"), "a");
    EXPECT_EQ(redact_run_pass(7, "my_token=abc"), "my_token=abc");
}

// ---------------------------------------------------------------------------
// Known secrets: the run's own credentials, whatever their shape.

TEST_F(RedactTest, KnownSecretsAreReplacedWhereverTheyAppear) {
    KnownSecretScope known;
    const std::string key = "plainsecretvalue1234";  // no pattern recognises it
    EXPECT_EQ(redact("401: Incorrect API key provided: " + key), "401: Incorrect API key provided: " + key);
    EXPECT_EQ(redact_known_secrets("x " + key), std::nullopt);

    EXPECT_EQ(redact_add_known_secret(key), 0);
    EXPECT_EQ(redact_add_known_secret(key), 0);        // kept once
    EXPECT_EQ(redact_add_known_secret("oauth"), -1);   // placeholders and short words are not keys
    EXPECT_EQ(redact_add_known_secret("1234567"), -1);
    EXPECT_EQ(redact_add_known_secret(""), -1);
    const std::string quoted = "pa\"ss\\word-9876";    // a value JSON has to escape
    EXPECT_EQ(redact_add_known_secret(quoted), 0);
    EXPECT_EQ(redact_add_known_secret("plainsecret"), 0);  // inside the first one

    const std::string cases[][3] = {
        {"anywhere, every time", "401: Incorrect API key provided: " + key + ".\n" + key + key,
         "401: Incorrect API key provided: [REDACTED].\n[REDACTED][REDACTED]"},
        {"a longer value holding a shorter one goes whole", "k=" + key + " plainsecret", "k=[REDACTED] [REDACTED]"},
        {"escaped inside JSON", Json({{"output", "pw " + quoted}}).dump(), "{\"output\":\"pw [REDACTED]\"}"},
        {"short words stay", "oauth 1234567", "oauth 1234567"},
    };
    for (const auto &[name, input, output] : cases)
        EXPECT_EQ(redact(input), output) << name;
    EXPECT_EQ(redact_known_secrets("x " + key + " y"), "x [REDACTED] y");
    EXPECT_EQ(redact_known_secrets("nothing here"), std::nullopt);

    // The key of the call and the known ones both go.
    EXPECT_EQ(redact_credentials("a " + key + " b sk-other-0123456789", "sk-other-0123456789"),
              "a [REDACTED] b [REDACTED]");
    // The switch turns off the patterns, not the run's own credentials.
    {
        ScopedEnv off("VORNIX_REDACT_SECRETS", "off");
        EXPECT_EQ(redact("ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl " + key),
                  "ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl [REDACTED]");
    }
    redact_clear_known_secrets();
    EXPECT_EQ(redact("k " + key), "k " + key);
}

TEST_F(RedactTest, KnownSecretsMayBeAddedWhileOtherThreadsRedact) {
    KnownSecretScope known;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load())
                redact_sensitive_text("value-000 value-001 value-002 text");
        });
    for (int i = 0; i < 200; ++i) {
        char value[32];
        snprintf(value, sizeof value, "value-%03d", i);
        ASSERT_EQ(redact_add_known_secret(value), 0);
    }
    stop = true;
    for (std::thread &th : readers)
        th.join();
    EXPECT_EQ(redact("value-000 value-199 value-200"), "[REDACTED] [REDACTED] value-200");
}

TEST_F(RedactTest, WholeMaskingKeepsNothingOfTheValue) {
    const RewriteCase cases[] = {
        {"vendor token", "token ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl\n", "token ***\n"},
        {"assignment", "export GITHUB_TOKEN=abcdef0123456789abcdef && make", "export GITHUB_TOKEN=*** && make"},
        {"JSON member", "{\"Access_Token\": \"abcdefghijklmnopqrstuvwxyz\"}", "{\"Access_Token\": \"***\"}"},
        {"bearer", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "Authorization: Bearer ***"},
        {"URL and key block unchanged in form", "redis://u:pw@h -----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----",
         "redis://u:***@h [REDACTED PRIVATE KEY]"},
    };
    for (const RewriteCase &c : cases)
        EXPECT_EQ(redact_sensitive_text_whole(c.input).value_or(""), c.output) << c.name;
}

// ---------------------------------------------------------------------------
// Real-world strings from other projects' test suites.

TEST_F(RedactTest, PublishedTestStrings) {
    const std::string path = std::string(VORNIX_TESTDATA_DIR) + "/secrets/strings.jsonl";
    std::ifstream in(path);
    ASSERT_TRUE(in.is_open()) << path;
    std::map<std::string, std::string> inputs;
    std::string line;
    while (std::getline(in, line)) {
        Json row = Json::parse(line, nullptr, false);
        ASSERT_FALSE(row.is_discarded()) << line;
        ASSERT_TRUE(row.contains("id") && row["id"].is_string() && row.contains("input") &&
                    row["input"].is_string());
        inputs[row["id"].get<std::string>()] = row["input"].get<std::string>();
    }

    // Rows the passes are meant to catch, with what they make of them.
    const std::map<std::string, std::string> masked = {
        {"ds-aws-1", "AKIAZZ...ZZZZ"},
        {"ds-each-1", "aws_access_key = 'AKIAIO...MPLE'"},
        {"ds-each-2", "aws_secret_access_key='wJalrX...EKEY'"},
        {"ds-each-3", "basic_auth='http:/....com'"},
        {"ds-github-1", "ghp_wW...INUx"},
        {"ds-slack-1", "xoxp-5...379c"},
        {"ds-slack-3", "xoxs-5...379c"},
        {"ds-slack-4", "xoxa-2...379c"},
        {"ds-slack-5", "xoxr-5...379c"},
        {"ds-slack-6", "xoxb-3...379c"},
        {"ds-stripe-1", "sk_liv...PFjD"},
        {"ds-stripe-2", "rk_liv...RXbT"},
        {"ds-openai-1", "sk-Xi8...YM0o"},
        {"ds-openai-2", "sk-pro...YM0o"},
        {"ds-npm-1", "_authToken=***"},
        {"ds-pypi-1", "pypi-A...X3KM"},
        {"ds-sendgrid-1", "SG.nge...s5cr"},
        {"ds-pk-1", "[REDACTED PRIVATE KEY]"},
        {"ds-pk-2", "some text here\n[REDACTED PRIVATE KEY]"},
        {"ds-pk-3", "[REDACTED PRIVATE KEY]\n"},
        {"ds-telegram-1", "bot110201543:***"},
        {"ds-telegram-2", "110201543:***"},
        {"ds-telegram-3", "7213808860:***"},
        {"ds-kw-1b", "my_password=\"*** with quotes and spaces\""},
        {"ds-kw-2b", "db_apikey=m{{h}o...ne}}"},
        {"gl-hf-1", "huggingface-cli login --token hf_jCB...bUWz"},
        {"gl-hf-2", "-H \"Authorization: Bearer ***"},
        {"gl-hf-3", "DEV=1 HF_TOKEN=*** poetry run python app.py"},
        {"gl-hf-4", "use_auth_token='***')"},
        {"gl-hf-5", "        os.environ.get(\"HF_AUTH_TOKEN\",\n\t\t\"hf_xxx...xxxx\"),"},
        {"gl-gcp-1", "AIzaSy...hDk-"},
        {"gl-gcp-3", "apiKey: \"AIzaaa...aaaa\""},
        {"gl-gcp-5", "AIzaSy...0nvY"},
        {"gl-gcp-sa",
         "{\"type\": \"service_account\", \"private_key\": \"[REDACTED PRIVATE KEY]\\n\", "
         "\"client_id\": \"1\"}"},
    };
    // Near misses the passes must leave alone: wrong case, too short, an
    // unknown or public prefix, glued to the text before it.
    const char *const kept[] = {"ds-aws-2",  "ds-aws-3",    "ds-github-2", "ds-slack-2",
                                "ds-stripe-3", "ds-stripe-4", "gl-gcp-2",    "gl-gcp-4"};

    for (const auto &[id, want] : masked) {
        auto it = inputs.find(id);
        ASSERT_NE(it, inputs.end()) << "row " << id << " missing from " << path;
        EXPECT_EQ(redact(it->second), want) << id;
    }
    for (const char *id : kept) {
        auto it = inputs.find(id);
        ASSERT_NE(it, inputs.end()) << "row " << id << " missing from " << path;
        EXPECT_EQ(redact(it->second), it->second) << id;
    }
}

// ---------------------------------------------------------------------------
// The literal prefilters must never change a result: every pass with them
// against the same pass scanning with the pattern alone.

std::string random_text(std::mt19937 &rng) {
    static const char *const frags[] = {
        "sk-", "ghp_", "github_pat_", "xoxb-", "xoxo-", "xoxs-", "AIza", "pplx-", "fal_", "fc-",
        "bb_live_", "AKIA", "sk_live_", "sk_test_", "rk_live_", "SG.", "hf_", "r8_", "npm_",
        "pypi-", "dop_v1_", "doo_v1_", "=", " = ", "\t", "\n", "\"", "'", ":", ": ", "::",
        "token", "TOKEN", "my_", "api_key", "Api_Key", "apikey", "passwd", "PassWord", "AUTH",
        "credential", "secret", "x", "_", "-", ".", "1", "bot", "12345678", "123456789012", "0",
        "Authorization:", "authorization: ", "AUTHORIZATION:", "Bearer ", "bearer\t", "postgres://",
        "postgresql://", "MongoDB+srv://", "mongodb://", "redis://", "amqp://", "mysql://", "user",
        "@", "/", "aaaaaaaaaa", "ABCDEFGHIJKLMNOP", "0123456789", "abcdefghijklmnopqrstuvwxyz0123",
        "\"password\"", "\"token\"", "\"TOKEN\"", "\"access_token\"", "\"refresh_token\"",
        "\"auth_token\"", "\"Bearer\"", "\"apiKey\"", "xauth", "\xc3\xa9", "\xff", "----",
    };
    const size_t nfrags = sizeof(frags) / sizeof(frags[0]);
    std::string s;
    // Mostly short texts, some long enough for the sixteen-byte steps and
    // their edges.
    size_t pieces = 1 + rng() % (rng() % 4 == 0 ? 400 : 30);
    for (size_t k = 0; k < pieces; ++k)
        s += frags[rng() % nfrags];
    return s;
}

TEST_F(RedactTest, PrefiltersNeverChangeTheResult) {
    std::mt19937 rng(20240611);
    size_t changed = 0;
    for (int it = 0; it < 3000; ++it) {
        std::string text = random_text(rng);
        for (int pass = 1; pass <= REDACT_PASS_COUNT; ++pass) {
            size_t limit = it % 5 == 0 ? rng() % 3 : REDACT_MATCH_LIMIT;
            std::string fast = redact_run_pass(pass, text, limit, true);
            std::string plain = redact_run_pass(pass, text, limit, false);
            ASSERT_EQ(fast, plain) << "pass " << pass << " limit " << limit << " on: " << text;
            changed += fast != text;
        }
    }
    // The inputs must exercise the replacements, or the comparison proves little.
    EXPECT_GT(changed, 1000u);
}

// ---------------------------------------------------------------------------
// Hostile inputs finish, with the right output. The engine is linear; these
// would take minutes with a backtracking one, or with a rescan per match.

std::string repeat(std::string_view unit, size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i)
        s += unit;
    return s;
}

TEST_F(RedactTest, HostileInputsFinish) {
    {
        std::string text = repeat("a=", 10 * 1024 * 1024);  // 20 MB
        EXPECT_EQ(redact(text), text);
    }
    {
        // Every "AKIA" starts a 20-byte match glued to the next "A".
        std::string text = repeat("AKIA", 5 * 1024 * 1024);
        EXPECT_EQ(redact(text), text);
    }
    {
        std::string text = repeat("123456789:", 2 * 1024 * 1024);
        EXPECT_EQ(redact(text), text);
    }
    {
        std::string text = "redis://" + std::string(20 * 1024 * 1024, 'u');
        EXPECT_EQ(redact(text), text);
    }
    {
        std::string text = repeat("\"token\": \"", 1024 * 1024) + "x";
        EXPECT_EQ(redact(text), text);
    }
    {
        // A replacement every nine bytes, all of them.
        EXPECT_EQ(redact(repeat("xTOKEN=1 ", 200000)), repeat("xTOKEN=*** ", 200000));
    }
    {
        std::string text = repeat("-----BEGIN ", 1024 * 1024);
        EXPECT_EQ(redact(text), text);
        EXPECT_EQ(redact(repeat("-----BEGIN PRIVATE KEY-----\n", 500000)), "[REDACTED PRIVATE KEY]");
    }
}

// ---------------------------------------------------------------------------
// Credentials of a recorded call: the run's key, Authorization and x-api-key
// header values, bearer tokens, then the patterns.

TEST_F(RedactTest, CredentialHeadersAndBearerTokens) {
    KnownSecretScope known;
    struct Case {
        const char *name;
        std::string input, output;
    };
    const Case cases[] = {
        {"any letter case", "AuThOrIzAtIoN: Basic dXNlcjpwYXNz\nnext", "AuThOrIzAtIoN: [REDACTED]\nnext"},
        {"several, each to the end of its line",
         "authorization: a\nAuthorization:\tb c\r\nX-API-KEY: k1\rrest\nx-api-key:k2",
         "authorization: [REDACTED]\nAuthorization:\t[REDACTED]\r\nX-API-KEY: [REDACTED]\rrest\nx-api-key:[REDACTED]"},
        {"name at the very end gets a mask", "x-api-key:", "x-api-key:[REDACTED]"},
        {"blanks at the end", "request\nAuthorization: \t", "request\nAuthorization: \t[REDACTED]"},
        {"value ends at a quote", "{\"h\":\"authorization: Bearer abcdefghij\",\"n\":1}",
         "{\"h\":\"authorization: [REDACTED]\",\"n\":1}"},
        {"value ends at a backslash", "\"x-api-key: k\\r\\nauthorization: z\"",
         "\"x-api-key: [REDACTED]\\r\\nauthorization: [REDACTED]\""},
        {"a header inside another's value goes with it", "x-api-key: a authorization: b\n", "x-api-key: [REDACTED]\n"},
        {"names glued to other words still count", "myauthorization:secret", "myauthorization:[REDACTED]"},
        {"near misses stay", "authorization - x-api-key = bearer", "authorization - x-api-key = bearer"},
        {"bearer token, any case, URL-safe characters", "BEARER abcdefgh.ij-kl~m+n/o=p, ok",
         "BEARER [REDACTED], ok"},
        {"several bearer tokens", "bearer 0123456789 and Bearer abcdefghijk!", "bearer [REDACTED] and Bearer [REDACTED]!"},
        {"short words after bearer are prose", "missing bearer token; bearer 1234567", "missing bearer token; bearer 1234567"},
        {"a short word does not hide the token after it", "bearer a bearer abcdefghij; bearer xy Bearer 0123456789",
         "bearer a bearer [REDACTED]; bearer xy Bearer [REDACTED]"},
        {"already masked values stay as they are",
         "Authorization: [REDACTED]\nbearer [REDACTED] x-api-key: [REDACTED]",
         "Authorization: [REDACTED]\nbearer [REDACTED] x-api-key: [REDACTED]"},
        {"the run's key wherever it is", "k=sk-run-0123456789 and sk-run-0123456789!", "k=[REDACTED] and [REDACTED]!"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(redact_credentials(c.input, "sk-run-0123456789"), c.output) << c.name;
    EXPECT_EQ(redact_credentials("token oauth", "oauth"), "token oauth") << "short keys are placeholders";
    EXPECT_EQ(redact_credentials("", "sk-run-0123456789"), "");
}

// The credential steps as they were first written: a case-insensitive
// comparison at every offset and replacement in place (with a short word
// after "bearer" passed over by its length). The faster search must give the
// very same bytes.
std::string reference_credentials(std::string text, std::string_view key) {
    auto find_nocase = [](const std::string &t, std::string_view needle, size_t from) {
        if (t.size() < needle.size())
            return std::string::npos;
        for (size_t i = from; i + needle.size() <= t.size(); i++)
            if (strncasecmp(t.data() + i, needle.data(), needle.size()) == 0)
                return i;
        return std::string::npos;
    };
    const std::string mask = "[REDACTED]";
    if (key.size() >= 8)
        for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + mask.size()))
            text.replace(pos, key.size(), mask);
    for (std::string_view name : {"authorization:", "x-api-key:"}) {
        size_t pos = 0;
        while ((pos = find_nocase(text, name, pos)) != std::string::npos) {
            size_t start = pos + name.size();
            while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
                start++;
            size_t end = start;
            while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '"' &&
                   text[end] != '\\')
                end++;
            text.replace(start, end - start, mask);
            pos = start + mask.size();
        }
    }
    size_t pos = 0;
    while ((pos = find_nocase(text, "bearer ", pos)) != std::string::npos) {
        size_t start = pos + 7, end = start;
        while (end < text.size() && (isalnum((unsigned char)text[end]) || strchr("-._~+/=", text[end])))
            end++;
        if (end - start >= 8 && text.compare(start, end - start, mask) != 0) {
            text.replace(start, end - start, mask);
            pos = start + mask.size();
        } else {
            pos = end > start ? end : start;
        }
    }
    return text;
}

TEST_F(RedactTest, CredentialMaskingMatchesTheReferenceOnRandomText) {
    KnownSecretScope known;
    static const char *const frags[] = {
        "authorization:", "Authorization: ", "AUTHORIZATION:\t", "authorizatio", "x-api-key:", "X-Api-Key: ",
        "x-api-ke", "bearer ", "Bearer ", "BEARER", "bearer\t", "[REDACTED]", "sk-run-0123456789", "sk-run-",
        "0123456789", "abcdefgh", "abc", "-._~+/=", " ", "\t", "\r", "\n", "\"", "\\", ":", "a", "x", "b",
        "\x0d-", "\xc3\xa9", "\xff", "ey.J0=", "!",
    };
    const size_t nfrags = sizeof(frags) / sizeof(frags[0]);
    std::mt19937 rng(20261213);
    size_t changed = 0;
    for (int it = 0; it < 4000; ++it) {
        std::string text;
        // Mostly short texts, some long enough for the sixteen-byte steps and their edges.
        size_t pieces = 1 + rng() % (rng() % 4 == 0 ? 300 : 20);
        for (size_t k = 0; k < pieces; ++k) {
            size_t f = rng() % (nfrags + 1);  // nfrags: a NUL byte
            text += f == nfrags ? std::string(1, '\0') : std::string(frags[f]);
        }
        std::string masked = reference_credentials(text, "sk-run-0123456789");
        std::string want = redact_sensitive_text(masked).value_or(masked);
        ASSERT_EQ(redact_credentials(text, "sk-run-0123456789"), want) << "on: " << text;
        changed += want != text;
    }
    EXPECT_GT(changed, 2000u) << "the texts must exercise the masking";
}

// ---------------------------------------------------------------------------

TEST_F(RedactTest, ConcurrentCallersGetTheSameResult) {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) +
                " OPENAI_API_KEY=sk-proj-U8JZpDE0iGXlD6gNCFba {\"password\": \"p" + std::to_string(i) +
                "\"} postgres://u:pw@db\n";
    const std::string want = redact(text);
    ASSERT_NE(want, text);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                got[t] = redact_sensitive_text(text).value_or("");
        });
    for (std::thread &th : threads)
        th.join();
    for (const std::string &g : got)
        EXPECT_EQ(g, want);
}

}  // namespace
