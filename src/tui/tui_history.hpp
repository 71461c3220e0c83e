#pragma once
// The input history of the full screen: every submitted line goes to the
// history file (secrets masked there) and to an in-memory list that Ctrl+P and
// Ctrl+N walk through, keeping what was being typed as a draft to come back to.

#include <memory>
#include <string>
#include <vector>

#include "storage/history_file.hpp"

#include "tui/tui_input.hpp"

struct TuiHistory {
    std::vector<std::string> entries;  // oldest first
    int index = -1;                    // the entry shown while browsing, -1 when not browsing
    std::string draft;                 // what was typed before browsing began
    std::unique_ptr<HistoryFile> file;
};

// Opens the history file (unless storage is off) and loads its newest entries.
void tui_history_open(TuiHistory *history, const char *path);
// Records a submitted line: the file gets every line, the list skips a repeat
// of its newest entry; browsing ends.
void tui_history_append(TuiHistory *history, const std::string &line);
// Ctrl+P / Ctrl+N: replace the input with the previous / next entry (the
// draft after the newest); false when there is nowhere to go.
bool tui_history_navigate_prev(TuiHistory *history, TuiInput *input);
bool tui_history_navigate_next(TuiHistory *history, TuiInput *input);
void tui_history_reset_navigation(TuiHistory *history);
