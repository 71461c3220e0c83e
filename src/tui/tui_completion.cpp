/*
 * Drives command completion for the input line: an inline popup for lines that start with ";" or
 * ":", Tab completion of the word before the cursor, and a full-window command palette.
 * update_cmd_autocomplete rebuilds the popup's matches from the whole input and keeps its
 * selection only while the same list is shown. tui_completion_popup_key then moves, accepts or
 * dismisses against those matches, and the draw functions work out the same scrolled window of
 * rows. Tab completion changes the input only when exactly one candidate is found. The palette
 * filters the registry by case-insensitive substring, and its key and draw functions share the
 * palette's filter and selected index.
 */
#include "tui/tui_completion.hpp"

#include <curses.h>

#include <algorithm>
#include <cctype>

#include "tui/commands.hpp"
#include "tui/tui_render.hpp"
#include "util/output_utils.hpp"

namespace {

// Offered after ":", matched by prefix in this order and capped at COMPLETION_MAX_MATCHES.
const char *const kVimCommands[] = {"q", "quit", "w", "write", "wq", "noh", "nohlsearch",
                                    "wrap", "nowrap", "clear", "help", "vim", "git"};

// Offered after ":!" and by Tab on such lines, capped at COMPLETION_MAX_SHELL_MATCHES instead.
const char *const kShellCommands[] = {
    "ls", "cd", "pwd", "cat", "grep", "find", "echo", "touch", "mkdir", "rm", "mv", "cp", "chmod", "chown",
    "ps", "kill", "top", "df", "du", "tar", "gzip", "gunzip", "zip", "unzip", "ssh", "scp", "curl", "wget",
    "git", "make", "gcc", "python", "python3", "node", "npm", "pip", "vim", "nano", "emacs", "less", "more",
    "head", "tail", "wc", "sort", "uniq", "diff", "patch", "sed", "awk", "xargs", "basename", "dirname",
    "whoami", "date", "history", "alias", "export", "source", "bash", "sh", "man", "which"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are skipped; an all-blank view gives an empty view.
std::string_view skip_blanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    return s.substr(i);
}

// substr clamps to the view's size, so a prefix longer than s compares unequal rather than
// throwing, and an empty prefix matches everything.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Names come in list order until cap is reached, so the earliest entries win: the pattern "w"
// against the vim list gives "w", "write", "wq", "wrap", and an empty pattern gives the list's
// head.
template <size_t N>
std::vector<std::string> prefix_matches(const char *const (&list)[N], std::string_view pattern, size_t cap) {
    std::vector<std::string> out;
    for (const char *name : list) {
        if (out.size() >= cap)
            break;
        if (starts_with(name, pattern))
            out.emplace_back(name);
    }
    return out;
}

// An empty needle matches, so an empty palette filter lists every command; the unsigned char cast
// keeps tolower defined for bytes above 127.
bool contains_ci(std::string_view hay, std::string_view needle) {
    if (needle.empty())
        return true;
    auto eq = [](char a, char b) {
        return std::tolower((unsigned char)a) == std::tolower((unsigned char)b);
    };
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), eq) != hay.end();
}

// The leading text a popup match goes after: ";" or ":", or ":!" when the
// popup lists shell commands and the line begins so.
size_t popup_keep_length(const CompletionPopup *popup, std::string_view text) {
    // For example ":!gi" in a shell popup keeps ":!" (2), and ":wr" keeps ":" (1).
    if (popup->kind == COMPLETION_KIND_VIM && popup->shell && starts_with(text, ":!"))
        return 2;
    return text.empty() ? 0 : 1;
}

// Everything after the kept lead is replaced, so any text beyond the pattern is lost. With blank,
// a space follows the match. The cursor goes to the end. selected must index matches; callers
// clamp it first.
void popup_accept(const CompletionPopup *popup, TuiInput *in, bool blank) {
    const std::string &match = popup->matches[size_t(popup->selected)];
    std::string text = in->text.substr(0, popup_keep_length(popup, in->text));
    text += match;
    if (blank)
        text += ' ';
    in->text = std::move(text);
    in->cursor = in->text.size();
}

// The start of the word that ends at the cursor: the byte after the last
// stop character before it.
size_t word_start(const TuiInput *in, std::string_view stops) {
    // The cursor is clamped to the text length so a stale cursor cannot index past the end.
    size_t start = std::min(in->cursor, in->text.size());
    while (start > 0 && stops.find(in->text[start - 1]) == std::string_view::npos)
        --start;
    return start;
}

// Only the span from the word start to the cursor changes; text after the cursor stays. With stops
// " \t!:", ":!gi" and the match "git" become ":!git" with the cursor at 5.
void replace_word(TuiInput *in, std::string_view match, std::string_view stops) {
    size_t cursor = std::min(in->cursor, in->text.size());
    size_t start = word_start(in, stops);
    in->text.replace(start, cursor - start, match);
    in->cursor = start + match.size();
}

// No candidates or several give -1 and leave the input untouched.
int apply_single(TuiInput *in, const std::vector<std::string> &candidates, std::string_view stops) {
    if (candidates.size() != 1)
        return -1;
    replace_word(in, candidates[0], stops);
    return 0;
}

// Works for negative i: wrap_index(-1, 4) is ((-1 % 4) + 4) % 4 = 3. count must be non-zero.
int wrap_index(int i, int count) { return ((i % count) + count) % count; }

// Without a KEY_ code, Enter arrives as a raw 10 or 13.
bool is_enter(OverlayKey key) { return key.is_key ? key.code == KEY_ENTER : key.code == 10 || key.code == 13; }

// Puts text at (y, x), cut so that it ends before the window's last column.
void put_text(WINDOW *win, int y, int x, std::string_view text, int pair, attr_t attrs) {
    int room = getmaxx(win) - 1 - x;
    if (room <= 0 || y < 0 || y >= getmaxy(win))
        return;
    std::string_view fit = utf8_head_columns(text, size_t(room));
    // The attributes are reset afterwards so later drawing in the window is not coloured by this
    // text.
    wattr_set(win, attrs, short(pair), nullptr);
    mvwaddnstr(win, y, x, fit.data(), int(fit.size()));
    wattr_set(win, A_NORMAL, 0, nullptr);
}

// A horizontal rule of width columns from column left (cut at the window's edge).
void put_rule(WINDOW *win, int y, int left, int width, int pair) {
    // The width is clipped so the rule stops at the window's right edge.
    width = std::min(width, getmaxx(win) - left);
    if (width <= 0 || y < 0 || y >= getmaxy(win))
        return;
    std::string rule;
    // Each column is one three-byte character, so the byte length is three times width.
    for (int x = 0; x < width; ++x)
        rule += "\xE2\x94\x80";  // ─
    wattr_set(win, A_NORMAL, short(pair), nullptr);
    mvwaddnstr(win, y, left, rule.c_str(), int(rule.size()));
    wattr_set(win, A_NORMAL, 0, nullptr);
}

}  // namespace

// Names are matched by prefix in registry order, at most COMPLETION_MAX_MATCHES; a null registry
// gives an empty list.
std::vector<std::string> tui_find_slash_command_matches(const CommandRegistry *registry, std::string_view pattern) {
    std::vector<std::string> out;
    if (!registry)
        return out;
    for (int i = 0; i < registry->count && out.size() < COMPLETION_MAX_MATCHES; ++i)
        if (starts_with(registry->defs[i]->name, pattern))
            out.emplace_back(registry->defs[i]->name);
    return out;
}

std::vector<std::string> tui_find_command_matches(std::string_view pattern) {
    return prefix_matches(kVimCommands, pattern, COMPLETION_MAX_MATCHES);
}

std::vector<std::string> tui_find_bash_command_matches(std::string_view pattern) {
    return prefix_matches(kShellCommands, pattern, COMPLETION_MAX_SHELL_MATCHES);
}

void update_cmd_autocomplete(CompletionPopup *popup, std::string_view input, const CommandRegistry *registry) {
    if (!popup)
        return;
    // The previous kind, shell flag and pattern are saved before clearing so the "same list" test
    // below can compare against them.
    const bool was_active = popup->active;
    const int old_kind = popup->kind;
    const bool old_shell = popup->shell;
    const std::string old_pattern = std::move(popup->pattern);
    popup->active = false;
    popup->matches.clear();
    popup->pattern.clear();
    popup->shell = false;
    // While the input still equals the text it was dismissed on, the popup stays shut. Any edit
    // clears the dismissal.
    if (popup->dismissed) {
        if (input == popup->dismissed_input)
            return;
        popup->dismissed = false;
        popup->dismissed_input.clear();
    }
    // The pattern is the whole rest of the line, not its first word: once
    // arguments follow the command word nothing matches and the popup shuts,
    // where accepting a match would throw the arguments away.
    std::string_view pattern;
    // ";" opens the slash popup even with nothing after it. A lone ":" needs one more character
    // before anything shows.
    if (starts_with(input, ";")) {
        popup->kind = COMPLETION_KIND_SLASH;
        pattern = skip_blanks(input.substr(1));
    } else if (starts_with(input, ":") && input.size() > 1) {
        popup->kind = COMPLETION_KIND_VIM;
        // For example ":! gi" sets shell and, after the blanks are skipped, gives the pattern
        // "gi".
        popup->shell = input[1] == '!';
        pattern = skip_blanks(input.substr(popup->shell ? 2 : 1));
    } else {
        // Any other line closes the popup and resets the selection.
        popup->selected = 0;
        return;
    }
    // The pattern is bounded to COMPLETION_PATTERN_MAX before it is stored and matched.
    pattern = utf8_head(pattern, COMPLETION_PATTERN_MAX);
    popup->pattern.assign(pattern);
    if (popup->kind == COMPLETION_KIND_SLASH)
        popup->matches = tui_find_slash_command_matches(registry, pattern);
    else if (popup->shell)
        popup->matches = tui_find_bash_command_matches(pattern);
    else
        popup->matches = tui_find_command_matches(pattern);
    // The popup is rebuilt at every redraw: the selection survives as long
    // as the same list is shown, or Up and Down could never move it.
    const bool same = was_active && old_kind == popup->kind && old_shell == popup->shell && old_pattern == pattern;
    if (!same)
        popup->selected = 0;
    if (popup->matches.empty()) {
        popup->selected = 0;
        return;
    }
    // Keeps a carried-over selection inside the current list.
    popup->selected = std::clamp(popup->selected, 0, int(popup->matches.size()) - 1);
    popup->active = true;
}

// The input is recorded so update_cmd_autocomplete keeps the popup shut until the text changes.
void tui_completion_dismiss(CompletionPopup *popup, std::string_view input) {
    if (!popup)
        return;
    popup->active = false;
    popup->matches.clear();
    popup->selected = 0;
    popup->dismissed = true;
    popup->dismissed_input.assign(input);
}

int tui_completion_popup_key(CompletionPopup *popup, TuiInput *in, OverlayKey key) {
    // When the popup is inactive or empty, NOT_HANDLED lets the caller treat the key as ordinary
    // input.
    if (!popup || !in || !popup->active || popup->matches.empty())
        return COMPLETION_KEY_NOT_HANDLED;
    const int count = int(popup->matches.size());
    popup->selected = std::clamp(popup->selected, 0, count - 1);
    if (key.is_key && key.code == KEY_DOWN) {
        popup->selected = wrap_index(popup->selected + 1, count);
        return COMPLETION_KEY_HANDLED;
    }
    if (key.is_key && key.code == KEY_UP) {
        popup->selected = wrap_index(popup->selected - 1, count);
        return COMPLETION_KEY_HANDLED;
    }
    // Enter accepts without a trailing blank and clears the popup. SUBMIT tells the caller the
    // completed line is ready to run.
    if (is_enter(key)) {
        popup_accept(popup, in, false);
        popup->active = false;
        popup->matches.clear();
        popup->selected = 0;
        return COMPLETION_KEY_SUBMIT;
    }
    // Other KEY_ codes, such as left and right, pass through.
    if (key.is_key)
        return COMPLETION_KEY_NOT_HANDLED;
    // Tab accepts and adds a space, leaving the popup to the next update. There the trailing blank
    // is part of the pattern, so the blank-free vim and shell names no longer match.
    if (key.code == '\t') {
        popup_accept(popup, in, true);
        return COMPLETION_KEY_HANDLED;
    }
    // Esc dismisses on the current text.
    if (key.code == 27) {
        tui_completion_dismiss(popup, in->text);
        return COMPLETION_KEY_HANDLED;
    }
    return COMPLETION_KEY_NOT_HANDLED;
}

// Returns 0 when a unique match replaced the word, -1 otherwise, including for empty input.
int tui_handle_tab_completion(TuiInput *in, const CommandRegistry *registry) {
    if (!in || in->text.empty())
        return -1;
    const std::string_view text = in->text;
    const size_t cursor = std::min(in->cursor, text.size());
    // The word runs back to a blank or "!". For example ":!gi" looks up "gi" and becomes ":!git".
    if (starts_with(text, ":!")) {
        size_t start = word_start(in, " \t!");
        return apply_single(in, tui_find_bash_command_matches(text.substr(start, cursor - start)), " \t!:");
    }
    if (text[0] == ':') {
        // Only the command word completes: typed is the text between ":" and the cursor with
        // leading blanks skipped, so an inner blank means arguments have begun.
        std::string_view typed = skip_blanks(text.substr(1, cursor > 0 ? cursor - 1 : 0));
        if (std::any_of(typed.begin(), typed.end(), is_blank))
            return -1;  // past the command word: nothing to complete
        return apply_single(in, tui_find_command_matches(typed), " \t!:");
    }
    // The replaced span runs back only to a blank, so it includes the leading "/".
    if (text[0] == '/')
        return apply_single(in, commands_tab_completer(registry, in->text.c_str(), int(cursor)), " \t");
    return -1;
}

void apply_completion(TuiInput *in, std::string_view match) {
    if (in)
        replace_word(in, match, " \t!:");
}

// The row count is limited by COMPLETION_MAX_VISIBLE and max_rows, and it is never negative.
int tui_completion_popup_visible(const CompletionPopup *popup, int max_rows) {
    if (!popup || !popup->active)
        return 0;
    int n = std::min(int(popup->matches.size()), COMPLETION_MAX_VISIBLE);
    return std::max(0, std::min(n, max_rows));
}

int tui_completion_popup_height(const CompletionPopup *popup, int max_rows) {
    int visible = tui_completion_popup_visible(popup, max_rows);
    // The extra row is for the rule drawn under the items.
    return visible > 0 ? visible + 1 : 0;
}

std::vector<std::string> tui_completion_popup_lines(const CompletionPopup *popup, int visible, int *first_index) {
    std::vector<std::string> out;
    if (first_index)
        *first_index = 0;
    if (!popup || visible <= 0 || popup->matches.empty())
        return out;
    const int count = int(popup->matches.size());
    visible = std::min(visible, count);
    const int selected = std::clamp(popup->selected, 0, count - 1);
    // Past the first page, the selected row is the last one shown. With count 10, visible 4 and
    // selected 6, first is 3 and rows 3 to 6 appear. With selected 1, first clamps to 0.
    const int first = std::clamp(selected - visible + 1, 0, count - visible);
    // The slash kind is shown with "/", the shell list with "!", and the vim list with ":".
    const char lead = popup->kind == COMPLETION_KIND_SLASH ? '/' : popup->shell ? '!' : ':';
    for (int i = first; i < first + visible; ++i)
        out.push_back(std::string(" ") + lead + popup->matches[size_t(i)]);
    if (first_index)
        *first_index = first;
    return out;
}

// Returns the rows used (items plus rule), 0 when nothing is drawn, and -1 for a null window or
// popup.
int tui_completion_popup_draw(WINDOW *win, const CompletionPopup *popup, int top, int left, int width,
                              int visible, bool colors) {
    if (!win || !popup)
        return -1;
    int first = 0;
    std::vector<std::string> lines = tui_completion_popup_lines(popup, visible, &first);
    if (lines.empty())
        return 0;
    const int item = overlay_pair(colors, COMPLETION_PAIR_ITEM);
    const int selected = overlay_pair(colors, COMPLETION_PAIR_SELECTED);
    left = std::max(left, 0);
    width = std::min(width, getmaxx(win) - left);
    if (width <= 0)
        return 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool sel = first + int(i) == popup->selected;
        std::string_view fit = utf8_head_columns(lines[i], size_t(width));
        wattr_set(win, sel ? A_BOLD : A_NORMAL, short(sel ? selected : item), nullptr);
        mvwaddnstr(win, top + int(i), left, fit.data(), int(fit.size()));
    }
    wattr_set(win, A_NORMAL, 0, nullptr);
    put_rule(win, top + int(lines.size()), left, width, item);
    return int(lines.size()) + 1;
}

void tui_completion_palette_reset(CommandPalette *palette) {
    if (!palette)
        return;
    palette->filter.clear();
    palette->selected = 0;
}

// The list is recomputed on every call from the key handler and the draw. It keeps registry order,
// matches the name or the description, and stops at COMPLETION_MAX_MATCHES.
std::vector<const CommandDefinition *> tui_completion_palette_matches(const CommandPalette *palette,
                                                                      const CommandRegistry *registry) {
    std::vector<const CommandDefinition *> out;
    if (!palette || !registry)
        return out;
    for (int i = 0; i < registry->count && out.size() < COMPLETION_MAX_MATCHES; ++i) {
        const CommandDefinition *def = registry->defs[i];
        if (contains_ci(def->name, palette->filter) || contains_ci(def->description ? def->description : "",
                                                                   palette->filter))
            out.push_back(def);
    }
    return out;
}

int tui_completion_palette_key(CommandPalette *palette, const CommandRegistry *registry, OverlayKey key,
                               std::string *chosen) {
    if (!palette)
        return OVERLAY_KEY_CANCEL;
    // Only Enter picks; Ctrl+J (10) is ignored here like other control keys.
    if (is_enter(key) && (key.is_key || key.code == 13)) {
        std::vector<const CommandDefinition *> matches = tui_completion_palette_matches(palette, registry);
        // An empty list or an out-of-range selection turns Enter into a cancel. Either way the
        // palette is reset for its next opening.
        const bool valid = palette->selected >= 0 && palette->selected < int(matches.size());
        if (valid && chosen)
            *chosen = matches[size_t(palette->selected)]->name;
        tui_completion_palette_reset(palette);
        return valid ? OVERLAY_KEY_SELECT : OVERLAY_KEY_CANCEL;
    }
    // Esc (27) and Ctrl+C (3) cancel.
    if (!key.is_key && (key.code == 27 || key.code == 3)) {
        tui_completion_palette_reset(palette);
        return OVERLAY_KEY_CANCEL;
    }
    if (key.is_key && (key.code == KEY_DOWN || key.code == KEY_UP)) {
        int count = int(tui_completion_palette_matches(palette, registry).size());
        if (count > 0)
            palette->selected = wrap_index(palette->selected + (key.code == KEY_DOWN ? 1 : -1), count);
        return OVERLAY_KEY_HANDLED;
    }
    // The Backspace key, DEL (127) or BS (8) removes the filter's last UTF-8 character. The
    // selection returns to the top because the list changes.
    if ((key.is_key && key.code == KEY_BACKSPACE) || (!key.is_key && (key.code == 127 || key.code == 8))) {
        overlay_pop_utf8(&palette->filter);
        palette->selected = 0;
        return OVERLAY_KEY_HANDLED;
    }
    // Only printable ASCII is appended. Every other key is consumed without effect and still
    // returns HANDLED, so the palette stays open.
    if (!key.is_key && key.code >= 32 && key.code <= 126) {
        palette->filter.push_back(char(key.code));
        palette->selected = 0;
    }
    return OVERLAY_KEY_HANDLED;
}

int tui_completion_palette_draw(WINDOW *win, CommandPalette *palette, const CommandRegistry *registry, bool colors) {
    if (!win || !palette)
        return -1;
    const int h = getmaxy(win), w = getmaxx(win);
    // Below COMPLETION_PALETTE_MIN_ROWS rows or 8 columns nothing is drawn and -1 is returned.
    if (h < COMPLETION_PALETTE_MIN_ROWS || w < 8)
        return -1;
    const int item = overlay_pair(colors, COMPLETION_PAIR_ITEM);
    const int selected_pair = overlay_pair(colors, COMPLETION_PAIR_SELECTED);
    const int background = overlay_pair(colors, COMPLETION_PAIR_BACKGROUND);
    wbkgdset(win, COLOR_PAIR(background));
    werase(win);
    put_text(win, 0, 1, "\xE2\x8C\x98 Commands", overlay_pair(colors, COMPLETION_PAIR_TITLE), A_BOLD);  // ⌘
    put_rule(win, 1, 0, w, item);
    put_text(win, 2, 1, "> ", item, A_NORMAL);
    // The end of a long filter is what is being typed, so that is what shows.
    const std::string filter = overlay_tail_fit(palette->filter, w - 5);
    // The filter starts at column 3 after the "> " prompt, and the reversed cursor cell follows
    // its last column.
    const int cursor_col = 3 + int(utf8_display_width(filter));
    put_text(win, 2, 3, filter, background, A_NORMAL);
    put_text(win, 2, cursor_col, " ", overlay_pair(colors, COMPLETION_PAIR_CURSOR), A_REVERSE);

    std::vector<const CommandDefinition *> matches = tui_completion_palette_matches(palette, registry);
    const int count = int(matches.size());
    palette->selected = count > 0 ? std::clamp(palette->selected, 0, count - 1) : 0;
    // Rows 0 to 3 hold the title, rule, filter line and a gap, and the footer takes row h-1. With
    // h 20 that leaves 15 list rows, 4 to 18, and at least one row is always assumed.
    const int room = std::max(1, h - 5);
    const int shown = std::min(count, room);
    // The window scrolls like the popup's, so the selection is the last row once it passes the
    // first page.
    const int first = std::clamp(palette->selected - shown + 1, 0, std::max(0, count - shown));
    for (int i = 0; i < shown; ++i) {
        const CommandDefinition *def = matches[size_t(first + i)];
        const bool sel = first + i == palette->selected;
        // Names are padded to 18 columns so the descriptions line up.
        std::string line = string_printf("  /%-18s %s", def->name, def->description ? def->description : "");
        put_text(win, 4 + i, 0, tui_render_visible_text(line), sel ? selected_pair : item, sel ? A_BOLD : A_NORMAL);
    }
    if (count == 0)
        put_text(win, 4, 0, "  (no matching commands)", item, A_NORMAL);
    const std::string footer =
        shown < count ? string_printf("%d matches (%d shown)  ESC:cancel  \xE2\x86\x91\xE2\x86\x93:nav  Enter:select",
                                      count, shown)
                      : string_printf("%d matches  ESC:cancel  \xE2\x86\x91\xE2\x86\x93:navigate  Enter:select", count);
    put_text(win, h - 1, 1, footer, item, A_NORMAL);
    // The terminal cursor is left on the filter line. wnoutrefresh only stages the window, so the
    // screen changes at the next doupdate.
    wmove(win, 2, std::min(cursor_col, w - 1));
    wnoutrefresh(win);
    return 0;
}
