#pragma once
// Shared pieces for the one-shot output tests: the environment the display
// settings are read from, and what a call printed on standard output.

#include <functional>
#include <string>

#include "oneshot/oneshot_ui.hpp"
#include "support/fd_capture.hpp"
#include "support/scoped_env.hpp"

// Sets the variables the settings are read from and forgets the cached
// settings on both ends, so each test sees its own environment. Colour is
// forced on (standard output is a file while a test captures it) unless
// color says otherwise: a value for VORNIX_COLOR, nullptr to leave it unset.
class UiEnv {
  public:
    UiEnv(const char *style, const char *columns, const char *term, const char *lang = "en_US.UTF-8",
          const char *lc_all = nullptr, const char *color = "always")
        : style_("VORNIX_ONESHOT_STYLE", style), columns_("COLUMNS", columns), term_("TERM", term),
          lang_("LANG", lang), lc_all_("LC_ALL", lc_all), color_("VORNIX_COLOR", color),
          force_("CLICOLOR_FORCE", nullptr), no_color_("NO_COLOR", nullptr), clicolor_("CLICOLOR", nullptr) {
        oneshot_ui_reset_for_testing();
    }
    ~UiEnv() { oneshot_ui_reset_for_testing(); }
    UiEnv(const UiEnv &) = delete;
    UiEnv &operator=(const UiEnv &) = delete;

  private:
    ScopedEnv style_, columns_, term_, lang_, lc_all_, color_, force_, no_color_, clicolor_;
};

// What fn printed on standard output. Standard output is a file while it
// runs, so the width comes from COLUMNS even when the test runs in a terminal.
inline std::string captured(const std::function<void()> &fn) {
    FdCapture cap(1);
    fn();
    return cap.text();
}

// piece, n times over.
inline std::string repeat(const std::string &piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += piece;
    return out;
}
