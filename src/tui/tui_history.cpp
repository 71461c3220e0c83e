/*
 * Keeps the input history. Opening loads the newest entries from the history file into the
 * in-memory list. Each submitted line is written to the file, and its masked form is appended to
 * the list. The two navigate calls move an index over that list. The first step back saves the
 * typed text as a draft, and stepping past the newest entry brings it back.
 */
#include "tui/tui_history.hpp"

#include "tui/tui_input.hpp"
#include "util/file_utils.hpp"

namespace {

// Browsing shows a whole entry, so the cursor goes to the end of the new text.
void show(TuiInput *input, const std::string &text) {
    input->text = text;
    input->cursor = text.size();
}

}  // namespace

void tui_history_open(TuiHistory *history, const char *path) {
    if (!history)
        return;
    // With storage off no file is opened, so the list starts empty.
    if (data_dir_is_no_storage_mode())
        return;
    history->file = history_file_open(path);
    history->entries = history_file_load_recent(history->file.get(), history_file_max_entries());
}

void tui_history_append(TuiHistory *history, const std::string &line) {
    if (!history || line.empty())
        return;
    history_file_append(history->file.get(), line.c_str());
    // The list holds what the file would give back: the masked line.
    std::string masked = history_file_mask_secrets(line);
    if (history->entries.empty() || history->entries.back() != masked)
        history->entries.push_back(std::move(masked));
    tui_history_reset_navigation(history);
}

bool tui_history_navigate_prev(TuiHistory *history, TuiInput *input) {
    if (!history || !input || history->entries.empty())
        return false;
    // First step back: the typed text is kept as the draft and the index starts one past the
    // newest entry, so the decrement below shows the newest.
    if (history->index < 0) {
        history->draft = input->text;
        history->index = int(history->entries.size());
    }
    if (history->index == 0)
        return false;
    --history->index;
    show(input, history->entries[size_t(history->index)]);
    return true;
}

bool tui_history_navigate_next(TuiHistory *history, TuiInput *input) {
    if (!history || !input || history->index < 0)
        return false;
    ++history->index;
    // Stepping past the newest entry restores the draft and ends browsing. For example, with 3
    // entries, index 2 becomes 3 and the draft comes back.
    if (history->index >= int(history->entries.size())) {
        show(input, history->draft);
        tui_history_reset_navigation(history);
        return true;
    }
    show(input, history->entries[size_t(history->index)]);
    return true;
}

void tui_history_reset_navigation(TuiHistory *history) {
    if (!history)
        return;
    history->index = -1;
    history->draft.clear();
}
