// The input history file: what a submitted line looks like on disk and what
// comes back at the next start.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <unistd.h>

#include "storage/history_file.hpp"
#include "support/checks.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

std::vector<std::string> load(const std::string &path, int max) {
    auto h = history_file_open(path.c_str());
    if (!h)
        return {"<open failed>"};
    return history_file_load_recent(h.get(), max);
}

TEST(HistoryFile, MultiLineEntryIsOneLineOnDiskAndComesBackWhole) {
    TempDir dir;
    std::string path = dir.file("h.txt");
    {
        auto h = history_file_open(path.c_str());
        ASSERT_TRUE(h);
        EXPECT_EQ(history_file_append(h.get(), "first\nsecond"), 0);
        EXPECT_EQ(history_file_append(h.get(), "same"), 0);
        EXPECT_EQ(history_file_append(h.get(), "same"), 0);  // duplicates are written again
        EXPECT_EQ(history_file_append(h.get(), ""), 0);      // nothing written
        EXPECT_EQ(history_file_append(h.get(), nullptr), 0);
        EXPECT_EQ(history_file_append(nullptr, "x"), 0);
        history_file_close(std::move(h));
    }
    EXPECT_EQ(read_text_file(path), "first\\nsecond\nsame\nsame\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(load(path, 100), (std::vector<std::string>{"first\nsecond", "same", "same"}));
}

TEST(HistoryFile, LoadsTheLastLinesAndEmptyLinesStillCount) {
    TempDir dir;
    std::string path = dir.file("h.txt");
    std::string text;
    for (int i = 0; i < 150; i++) {
        // Five of the last hundred lines are empty.
        bool empty = i >= 50 && i % 20 == 0;
        text += empty ? std::string() : "line" + std::to_string(i);
        text += "\n";
    }
    write_text_file(path, text);
    std::vector<std::string> got = load(path, 100);
    ASSERT_EQ(got.size(), 95u);
    EXPECT_EQ(got.front(), "line50");
    EXPECT_EQ(std::count(got.begin(), got.end(), "line60"), 0);
    EXPECT_EQ(got.back(), "line149");
}

TEST(HistoryFile, ReadingCases) {
    struct Case {
        const char *name;
        const char *content;
        int max;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"carriage returns dropped", "a\r\nb\r\n", 10, {"a", "b"}},
        {"no final line feed", "a\nb", 10, {"a", "b"}},
        {"last line without feed counts", "a\nb\nc", 2, {"b", "c"}},
        {"empty file", "", 10, {}},
        {"only empty lines", "\n\r\n\n", 10, {}},
        {"zero maximum", "a\n", 0, {}},
        {"typed backslash-n reads as a break", "x\\ny\n", 10, {"x\ny"}},
        {"lone backslash kept", "a\\b\\\n", 10, {"a\\b\\"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string path = dir.file("h.txt");
        write_text_file(path, c.content);
        EXPECT_EQ(load(path, c.max), c.want) << c.name;
    }
}

TEST(HistoryFile, OpenCreatesMissingFoldersFromTheVariable) {
    TempDir dir;
    std::string path = dir.file("a/b/c/history.txt");
    ScopedEnv env("VORNIX_HISTORY_FILE_PATH", path);
    EXPECT_EQ(history_file_default_path(), path);
    auto h = history_file_open(nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->path, path);
    EXPECT_EQ(history_file_append(h.get(), "hello"), 0);
    EXPECT_EQ(read_text_file(path), "hello\n");
}

TEST(HistoryFile, OpenFailsWhenTheFolderCannotBeMade) {
    TempDir dir;
    write_text_file(dir.file("plain"), "x");
    EXPECT_FALSE(history_file_open(dir.file("plain/sub/h.txt").c_str()));
}

TEST(HistoryFile, OpenRefusesALinkAtTheName) {
    TempDir dir, outside;
    ASSERT_EQ(symlink(outside.file("typed.txt").c_str(), dir.file("h.txt").c_str()), 0);
    std::unique_ptr<HistoryFile> h = history_file_open(dir.file("h.txt").c_str());
    EXPECT_FALSE(h);
    EXPECT_TRUE(list_tree(outside.path()).empty());
}

TEST(HistoryFile, DefaultPathOrder) {
    TempDir dir;
    ScopedEnv no_var("VORNIX_HISTORY_FILE_PATH", "");
    {
        ScopedEnv data("VORNIX_DATA_DIR", dir.file("data"));
        EXPECT_EQ(history_file_default_path(), dir.file("data") + "/input_history.txt");
    }
    // A data directory that cannot be made falls through to XDG, then HOME.
    write_text_file(dir.file("blocker"), "x");
    ScopedEnv data("VORNIX_DATA_DIR", dir.file("blocker/data"));
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
        EXPECT_EQ(history_file_default_path(), "/xdg/vornix/input_history.txt");
    }
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    {
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(history_file_default_path(), "/home/u/.local/share/vornix/input_history.txt");
    }
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(history_file_default_path(), "./input_history.txt");
}

TEST(HistoryFile, MaxEntriesFromEnvironment) {
    const std::pair<const char *, int> cases[] = {
        {nullptr, 100}, {"", 100}, {"5", 5}, {"99999", 99999}, {"100000", 100}, {"0", 100}, {"-3", 100}, {"7x", 100},
    };
    for (const auto &[value, want] : cases) {
        ScopedEnv env("VORNIX_HISTORY_MAX", value);
        EXPECT_EQ(history_file_max_entries(), want) << (value ? value : "(unset)");
    }
}

TEST(HistoryFile, SecretsAreMaskedBeforeTheyReachTheFile) {
    const std::pair<const char *, const char *> cases[] = {
        {"/provider edit work key sk-live-abcdef0123456789", "/provider edit work key ***"},
        {";provider edit work key hunter2", ";provider edit work key ***"},
        {"  /provider edit work headers Authorization: Bearer abc", "  /provider edit work headers ***"},
        {"/provider edit work key -", "/provider edit work key -"},
        {"/provider edit work key", "/provider edit work key"},
        {"/provider edit work key_env MY_KEY", "/provider edit work key_env MY_KEY"},
        {"/provider edit work model gpt-5", "/provider edit work model gpt-5"},
        {"run with api_key=abc123 please", "run with api_key=*** please"},
        {"key=abc --api-key=xyz ANTHROPIC_KEY=q", "key=*** --api-key=*** ANTHROPIC_KEY=***"},
        {"keyboard=qwerty and monkey business", "keyboard=qwerty and monkey business"},
        {"explain what key= means", "explain what key= means"},
        // Every field that carries a credential, in any spelling, loses its whole value.
        {"/provider edit work api_key plainvalue123", "/provider edit work api_key ***"},
        {"/provider edit work apikey plainvalue123", "/provider edit work apikey ***"},
        {"/provider edit work api-key plainvalue123", "/provider edit work api-key ***"},
        {"/provider edit work API_KEY plainvalue123", "/provider edit work API_KEY ***"},
        {"/provider edit work apiKey plainvalue123", "/provider edit work apiKey ***"},
        {"/provider edit work token abc", "/provider edit work token ***"},
        {"/provider edit work access_token abc", "/provider edit work access_token ***"},
        {"/provider edit work secret abc", "/provider edit work secret ***"},
        {"/provider edit work password two words", "/provider edit work password ***"},
        {"/provider edit work extra_headers X-Api-Key: abc", "/provider edit work extra_headers ***"},
        {"/provider edit work api_key_file ~/.keys/work", "/provider edit work api_key_file ~/.keys/work"},
        {"/provider edit work api_base https://x.test/v1", "/provider edit work api_base https://x.test/v1"},
        {"/Provider EDIT work Key abc", "/Provider EDIT work Key ***"},
        {"first /provider edit a key k1\n/provider edit b token k2\nrest", "first /provider edit a key ***\n"
                                                                           "/provider edit b token ***\nrest"},
        {"path/provider edit a key k1", "path/provider edit a key k1"},
        // Assignments and options: the whole value, quoted or not.
        {"GITHUB_TOKEN=ghp_abc password=hunter2 client_secret=s", "GITHUB_TOKEN=*** password=*** client_secret=***"},
        {"db_password='two words' next", "db_password='***' next"},
        {"{\"cmd\":\"API_KEY=abc\"}", "{\"cmd\":\"API_KEY=***\"}"},
        {"vornix --api-key abc123 --token 'a b' --model m", "vornix --api-key *** --token '***' --model m"},
        {"--max-tokens 10 bypass=2 monkey=banana", "--max-tokens 10 bypass=2 monkey=banana"},
        // Recognised secrets go whole too: nothing of their ends is kept.
        {"token is ghp_j2ISaJiHkTj0rLGlkoMXGjtEkDnNfribxUdl ok", "token is *** ok"},
        {"export MY_AUTH=abcdefghijklmnopqrstuvwxyz0123", "export MY_AUTH=***"},
        {"curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig'", "curl -H 'Authorization: Bearer ***"},
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(history_file_mask_secrets(in), want) << in;

    TempDir dir;
    std::string path = dir.file("h.txt");
    auto h = history_file_open(path.c_str());
    ASSERT_TRUE(h);
    ASSERT_EQ(history_file_append(h.get(), "/provider edit work key sk-live-abcdef0123456789"), 0);
    ASSERT_EQ(history_file_append(h.get(), "use OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz0123"), 0);
    std::string text = read_text_file(path);
    EXPECT_EQ(text.find("abcdef0123456789"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-proj-abcdefghijklmnop"), std::string::npos) << text;
    EXPECT_NE(text.find("/provider edit work key ***\n"), std::string::npos) << text;
}

TEST(HistoryFile, EntriesAnOlderVersionLeftUnmaskedComeBackMasked) {
    // History browsing and search show what the file would hold now.
    TempDir dir;
    std::string path = dir.file("h.txt");
    write_text_file(path, "/provider edit work api_key plainvalue123\nhello\nexport GITHUB_TOKEN=abcdefghijklmnopqrstuvwxyz\n");
    EXPECT_EQ(load(path, 10), (std::vector<std::string>{"/provider edit work api_key ***", "hello",
                                                        "export GITHUB_TOKEN=***"}));
}

}  // namespace
