/*
 * Checks the environment helpers: env_is_truthy accepts only exact words, and get_env_int_retry
 * returns a variable's value when it is a whole non-negative int and the default otherwise. A bad
 * value is warned about on standard error once per variable name, even across threads, yet written
 * to the log on every read. Standard error is captured around the reads so the warnings can be
 * counted or kept quiet.
 */
#include "util/env_utils.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/logger.hpp"
#include "support/checks.hpp"
#include "support/fd_capture.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

namespace {

TEST(EnvUtils, TruthyIsOneOrTrueOrYesInAnyCase) {
    struct Case {
        const char *value;
        int truthy;
    };
    // No trimming and no prefix match: '11', ' 1', 'yes ' and 'truex' are false, and 'on' is not
    // one of the accepted words.
    const Case cases[] = {
        {"1", 1},   {"true", 1}, {"TRUE", 1},  {"True", 1}, {"yes", 1}, {"YES", 1}, {"yEs", 1},
        {"0", 0},   {"on", 0},   {"", 0},      {"11", 0},   {" 1", 0},  {"yes ", 0}, {"y", 0},
        {"false", 0}, {"truex", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(env_is_truthy(c.value), c.truthy) << "'" << c.value << "'";
    EXPECT_EQ(env_is_truthy(nullptr), 0);
}

TEST(EnvUtils, ReadsWholeNonNegativeIntegers) {
    struct Case {
        const char *value;  // nullptr: unset
        int result;
    };
    // 2147483648 is one past INT_MAX and the 20-digit value overflows, so both fall back to 7; so
    // do signs, trailing characters and empty or unset values.
    const Case cases[] = {
        {nullptr, 7},        {"", 7},          {"0", 0},         {"42", 42},
        {"2147483647", INT_MAX}, {"2147483648", 7}, {"-1", 7},     {"12abc", 7},
        {"abc", 7},          {"4 ", 7},        {"99999999999999999999", 7},
    };
    for (const Case &c : cases) {
        // The variable is set for one case at a time, and a null value leaves it unset.
        ScopedEnv env("VORNIX_TEST_INT_TABLE", c.value);
        FdCapture quiet(2);  // keep warnings of this table off the test output
        EXPECT_EQ(get_env_int_retry("VORNIX_TEST_INT_TABLE", 7), c.result) << (c.value ? c.value : "(unset)");
    }
}

TEST(EnvUtils, BadValueIsToldOnStderrOncePerVariable) {
    ScopedEnv a("VORNIX_TEST_BAD_A", "12abc");
    ScopedEnv b("VORNIX_TEST_BAD_B", "-1");
    ScopedEnv good("VORNIX_TEST_GOOD", "5");
    FdCapture err(2);
    // A second read of the same bad variable adds no second warning.
    EXPECT_EQ(get_env_int_retry("VORNIX_TEST_BAD_A", 3), 3);
    EXPECT_EQ(get_env_int_retry("VORNIX_TEST_BAD_A", 3), 3);
    EXPECT_EQ(get_env_int_retry("VORNIX_TEST_BAD_B", 9), 9);
    EXPECT_EQ(get_env_int_retry("VORNIX_TEST_GOOD", 1), 5);
    std::string text = err.text();
    EXPECT_EQ(count_of(text, "vornix: Invalid value for VORNIX_TEST_BAD_A: '12abc', using default 3\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "vornix: Invalid value for VORNIX_TEST_BAD_B: '-1', using default 9\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "VORNIX_TEST_GOOD"), 0u) << text;
}

TEST(EnvUtils, ConcurrentReadersWarnOnce) {
    ScopedEnv env("VORNIX_TEST_BAD_THREADS", "x");
    FdCapture err(2);
    std::vector<std::thread> threads;
    // Each thread adds the default 1 fifty times, so every total must be 50.
    int results[4] = {};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 50; i++)
                results[t] += get_env_int_retry("VORNIX_TEST_BAD_THREADS", 1);
        });
    for (std::thread &t : threads)
        t.join();
    for (int r : results)
        EXPECT_EQ(r, 50);
    // Four threads make 200 reads between them, yet exactly one warning appears.
    EXPECT_EQ(count_of(err.text(), "VORNIX_TEST_BAD_THREADS"), 1u);
}

TEST(EnvUtils, BadValueIsLoggedEveryTime) {
    TempDir dir;
    std::string log_path = dir.file("test.log");
    // Logging goes to a file in the temp folder, and the file is read only after log_shutdown.
    ASSERT_EQ(log_init_with_path(log_path.c_str()), 0);
    {
        ScopedEnv env("VORNIX_TEST_BAD_LOG", "2147483648");
        FdCapture quiet(2);
        EXPECT_EQ(get_env_int_retry("VORNIX_TEST_BAD_LOG", 30), 30);
        EXPECT_EQ(get_env_int_retry("VORNIX_TEST_BAD_LOG", 30), 30);
    }
    log_shutdown();
    std::string log = read_text_file(log_path);
    // Two reads give two WARN entries in the log, unlike the once-only message on standard error.
    EXPECT_EQ(count_of(log, "Invalid value for VORNIX_TEST_BAD_LOG: '2147483648', using default 30"), 2u) << log;
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
}

}  // namespace
