#pragma once
// Points the log at a private file for one scope, without redaction, so a
// test sees exactly what a module wrote: the only way to check that the
// module itself keeps secrets out of the log.

#include <string>

#include "util/logger.hpp"
#include "support/run_program.hpp"

class LogCapture {
  public:
    explicit LogCapture(int level = LOG_LEVEL_FINE) {
        path_ = dir_.file("test.log");
        LogOptions opts;
        opts.path = path_.c_str();  // no redactor: messages are written as given
        ok_ = log_open(opts) == 0;
        log_set_level(level);
    }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // False when the log file could not be opened.
    bool ok() const { return ok_; }
    // What was logged so far; the log stays open.
    std::string peek() {
        log_flush();
        return read_text_file(path_);
    }
    // Closes the log and returns all it got.
    std::string text() {
        stop();
        return read_text_file(path_);
    }

  private:
    void stop() {
        if (stopped_)
            return;
        stopped_ = true;
        log_flush();
        log_shutdown();
        log_set_level(LOG_LEVEL_INFO);
    }

    TempDir dir_;
    std::string path_;
    bool ok_ = false;
    bool stopped_ = false;
};
