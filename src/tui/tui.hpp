#pragma once
// The full screen's event loop: about sixty frames a second, each frame
// taking the keys that arrived, applying a bounded batch of the worker's
// messages, advancing the spinner, and drawing once what changed. It never
// busy-waits: between frames it sleeps in poll() on the terminal, so a key
// wakes it at once.

#include <string>

#include "tui/tui_core.hpp"
#include "tui/tui_conversation.hpp"

// What the loop hands back to its owner. Every callback gets user back.
struct TuiLoopCallbacks {
    // A submitted line: 1 ends the loop, -1 keeps the line in the input (not
    // taken), anything else goes on.
    int (*submit)(const char *text, void *user) = nullptr;
    // Ctrl+C: non-zero ends the loop.
    int (*interrupt)(void *user) = nullptr;
    // Applies at most max queued messages from the worker; returns how many.
    int (*pump)(TuiState *tui, int max, void *user) = nullptr;
    // Once a frame, before drawing: the owner's periodic work (the token
    // count; the watchdog tick, sub-agent updates and voice polling belong
    // here as those parts arrive).
    void (*on_frame)(TuiState *tui, uint64_t now_ns, void *user) = nullptr;
    void *user = nullptr;
};

// Key results of tui_process_input_char.
enum { TUI_KEY_CONTINUE = 0, TUI_KEY_SUBMIT = 1, TUI_KEY_INTERRUPT = 2, TUI_KEY_QUIT = -1 };

// Runs until a callback or Ctrl+D ends it; 0, or -1 when the interface is not
// initialised or no submit callback is given.
int tui_event_loop(TuiState *tui, const char *prompt, const TuiLoopCallbacks *callbacks);
// Handles one key (a wide character when is_key is false, else a KEY_ code).
int tui_process_input_char(TuiState *tui, int key, bool is_key, const char *prompt);
// Applies what remains in the worker's queue and draws it.
void tui_drain_message_queue(TuiState *tui, const char *prompt, const TuiLoopCallbacks *callbacks);
// Takes a terminal resize (debounced); 1 when handled or nothing to do, 0
// when deferred to a later frame.
int tui_handle_resize(TuiState *tui);
// Scrolls the conversation by lines (negative: up).
void tui_scroll_conversation(TuiState *tui, int lines);
// The start-up banner lines.
void tui_show_startup_banner(TuiState *tui, const char *version, const char *model, const char *working_dir,
                             const char *session_id);
// Removes every entry and shows the banner again with a "[System]" note.
void tui_clear_conversation(TuiState *tui, const char *version, const char *model, const char *working_dir);
// Opens the help overlay over the interface (the loop keeps running under
// it: answers go on streaming); its keys go to it until q, Esc or Enter.
// 0, or -1 when it cannot be shown (beeps).
int tui_open_help(TuiState *tui);
// Draws everything that changed and updates the terminal once.
void tui_refresh(TuiState *tui, const char *prompt);
