// The frame costs of the full screen against the length of the conversation:
// opening a stored conversation of N messages (replay and first screen), one
// keystroke (also with a 10,000-character line and 10,000 history lines), one
// scroll by a page, and one streamed chunk, each followed by the redraw a
// frame does. They should be the same at 10, 1,000 and 10,000
// messages: only what is visible is laid out and drawn.
//
// ncurses writes to /dev/null here, so the figures are the program's own work
// (layout, bookkeeping, curses' screen diff), not a terminal's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/conversation_state.hpp"
#include "tui/indicators.hpp"
#include "tui/tui.hpp"
#include "tui/tui_conversation.hpp"
#include "tui/tui_input.hpp"

namespace {

// One curses screen for the whole run, on /dev/null at 100 x 30.
struct NullScreen {
    FILE *out = nullptr;
    FILE *in = nullptr;
    SCREEN *screen = nullptr;
    NullScreen() {
        out = fopen("/dev/null", "w");
        in = fopen("/dev/null", "r");
        screen = newterm("xterm-256color", out, in);
        set_term(screen);
        resize_term(30, 100);
    }
    ~NullScreen() {
        endwin();
        delscreen(screen);
        fclose(out);
        fclose(in);
    }
};

NullScreen &null_screen() {
    static NullScreen s;
    return s;
}

// A stored conversation of n messages: questions, answers in markdown, tool
// calls and their results.
void fill_conversation(ConversationState *state, int n) {
    for (int i = 0; i < n; ++i) {
        switch (i % 4) {
        case 0:
            add_user_message(state, ("Question " + std::to_string(i) + ": how does the loader read its files?").c_str());
            break;
        case 1: {
            InternalMessage m;
            m.role = MESSAGE_ROLE_ASSISTANT;
            InternalContent c;
            c.type = CONTENT_TOOL_CALL;
            c.tool_name = "Read";
            c.tool_id = "call_" + std::to_string(i);
            c.tool_input = nlohmann::ordered_json{{"file_path", "src/config.cpp"}};
            m.contents.push_back(c);
            conversation_append(state, m);
            break;
        }
        case 2: {
            InternalMessage m;
            m.role = MESSAGE_ROLE_USER;
            InternalContent c;
            c.type = CONTENT_TOOL_RESULT;
            c.tool_name = "Read";
            c.tool_id = "call_" + std::to_string(i - 1);
            c.tool_result = nlohmann::ordered_json{{"content", "int main() {\n  return 0;\n}\n"}};
            m.contents.push_back(c);
            conversation_append(state, m);
            break;
        }
        default: {
            InternalMessage m;
            m.role = MESSAGE_ROLE_ASSISTANT;
            InternalContent c;
            c.type = CONTENT_TEXT;
            c.text = "## Answer " + std::to_string(i) +
                     "\n\nThe loader reads **every** file in order:\n\n- the global file\n- the project file\n\n"
                     "```cpp\nint x = 1;\n```\n\n| key | value |\n|---|---|\n| a | 1 |\n";
            m.contents.push_back(c);
            conversation_append(state, m);
            break;
        }
        }
    }
}

// An interface on the null screen showing a conversation of n messages.
struct Fixture {
    ConversationState state;
    std::unique_ptr<TuiState> tui = std::make_unique<TuiState>();
    explicit Fixture(int n) {
        null_screen();
        conversation_state_init(&state);
        fill_conversation(&state, n);
        WindowLayoutConfig layout;
        layout.max_input_height = window_manager_max_input_height(LINES);
        window_manager_init(&tui->wm, &layout);
        tui->state = &state;
        tui->initialized = true;
        tui->conv.width = window_manager_view_width(&tui->wm);
        tui->conv.viewport_height = tui->wm.layout.viewport_height;
    }
    ~Fixture() {
        tui->initialized = false;
        window_manager_destroy(&tui->wm);
        conversation_free(&state);
        conversation_state_destroy(&state);
    }
    void open() {
        tui_populate_from_conversation(tui.get(), &state);
        tui_refresh(tui.get(), ">>> ");
    }
};

void BM_OpenConversation(benchmark::State &st) {
    int n = int(st.range(0));
    for (auto _ : st) {
        st.PauseTiming();
        auto f = std::make_unique<Fixture>(n);
        st.ResumeTiming();
        f->open();
        st.PauseTiming();
        f.reset();
        st.ResumeTiming();
    }
}

void BM_Keystroke(benchmark::State &st) {
    Fixture f(int(st.range(0)));
    f.open();
    for (auto _ : st) {
        tui_input_insert(&f.tui->input, "x");
        if (f.tui->input.text.size() > 60)
            tui_input_clear(&f.tui->input);
        input_redraw(f.tui.get(), ">>> ");
        window_manager_refresh_all(&f.tui->wm);
    }
}

// One typed key as the event loop handles it (key dispatch, the completion
// popup's check, the input box laid out and drawn) with 10,000 characters
// already in the line and 10,000 lines of history; typing and deleting
// alternate so the line keeps its length.
void BM_KeystrokeLongInput(benchmark::State &st) {
    Fixture f(10);
    f.open();
    for (int i = 0; i < 10000; ++i)
        f.tui->history.entries.push_back("history line " + std::to_string(i) + " with a few words in it");
    std::string line;
    while (line.size() < 10000)
        line += "words of a long draft \xC3\xA9 ";
    line.resize(10000);
    tui_input_insert(&f.tui->input, line);
    bool type = true;
    for (auto _ : st) {
        // Keys a benchmark sends back to back would be taken for a paste.
        f.tui->paste = TuiPaste{};
        tui_process_input_char(f.tui.get(), type ? 'x' : 127, false, ">>> ");
        type = !type;
        input_redraw(f.tui.get(), ">>> ");
        window_manager_refresh_all(&f.tui->wm);
    }
}

void BM_ScrollPage(benchmark::State &st) {
    Fixture f(int(st.range(0)));
    f.open();
    int page = f.tui->conv.viewport_height - 1;
    int step = 0;
    for (auto _ : st) {
        // Up three pages, down three, so every frame moves and new entries
        // come into view.
        tui_scroll_conversation(f.tui.get(), (step++ % 6) < 3 ? -page : page);
        tui_virtual_render_viewport(f.tui.get());
        window_manager_refresh_all(&f.tui->wm);
    }
}

void BM_StreamChunk(benchmark::State &st) {
    Fixture f(int(st.range(0)));
    f.open();
    tui_add_conversation_line(f.tui.get(), tui_icon_assistant(), "", 4);
    f.tui->conv.stream_entry_index = int(f.tui->conv.entries.size()) - 1;
    f.tui->conv.entries.back().streaming = true;
    int chunks = 0;
    for (auto _ : st) {
        // A new answer every 2,000 chunks keeps the stream at a realistic size.
        if (++chunks % 2000 == 0) {
            tui_conversation_end_streaming(f.tui.get());
            tui_add_conversation_line(f.tui.get(), tui_icon_assistant(), "", 4);
            f.tui->conv.stream_entry_index = int(f.tui->conv.entries.size()) - 1;
            f.tui->conv.entries.back().streaming = true;
        }
        tui_update_conversation_entry(f.tui.get(), f.tui->conv.stream_entry_index, "some streamed words, ");
        tui_virtual_render_viewport(f.tui.get());
        window_manager_refresh_all(&f.tui->wm);
    }
}

}  // namespace

BENCHMARK(BM_OpenConversation)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Keystroke)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeystrokeLongInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollPage)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamChunk)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
