#pragma once
// A test fixture with a private home for both configuration files: the
// global one at <tmp>/home/.vornix/config.json and the project's at
// <tmp>/proj/.vornix/config.json. The variables that locate them point there
// for the test and are put back after it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <list>
#include <string>

#include "core/config.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"

class ConfigHomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = dir_.path();
        ASSERT_FALSE(root_.empty()) << "no temporary directory";
        global_dir_ = root_ + "/home/.vornix";
        local_dir_ = root_ + "/proj/.vornix";
        global_ = global_dir_ + "/config.json";
        local_ = local_dir_ + "/config.json";
        ASSERT_EQ(mkdir((root_ + "/home").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/proj").c_str(), 0700), 0);
        set("HOME", (root_ + "/home").c_str());
        set("VORNIX_GLOBAL_CONFIG_PATH", global_.c_str());
        set("VORNIX_DATA_DIR", local_dir_.c_str());
        set("VORNIX_CONFIG_SCOPE", nullptr);
        config_scope_set(CONFIG_SCOPE_DEFAULT);
    }
    void TearDown() override {
        config_scope_set(CONFIG_SCOPE_DEFAULT);
        // Newest first, so a variable set twice ends with its value from before the test.
        while (!env_.empty())
            env_.pop_back();
    }
    // Sets (or, with nullptr, unsets) a variable until the test ends.
    void set(const char *name, const char *value) { env_.emplace_back(name, value); }
    void write_global(const std::string &text) {
        mkdir(global_dir_.c_str(), 0700);
        write_text_file(global_, text);
    }
    void write_local(const std::string &text) {
        mkdir(local_dir_.c_str(), 0700);
        write_text_file(local_, text);
    }

    TempDir dir_;
    std::string root_, global_dir_, local_dir_, global_, local_;
    std::list<ScopedEnv> env_;  // a list: adding one must not move (and so restore) the others
};
