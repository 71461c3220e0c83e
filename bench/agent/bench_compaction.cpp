// Compaction of a 2,000-message conversation with tool calls, the summary
// call replaced by an instant one: what remains is the boundary search, the
// copies, the 2,000 memory cards and the rewrite of the list.
// Goal: under 100 ms.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/compaction.hpp"
#include "storage/memory_db.hpp"

namespace {

// Ignores the text it is given and always returns the same short summary, so compaction gets its
// summary at once.
std::optional<std::string> instant_summary(const std::string &) { return std::string("summary"); }

InternalContent text_block(std::string t) {
    InternalContent b;
    b.type = CONTENT_TEXT;
    b.text = std::move(t);
    return b;
}

// Builds the conversation afresh, because each compaction rewrites the list. It starts with one
// 8,000-character system message, then adds rounds of a user request, an assistant text plus a
// tool call, and a user tool result whose call_i ids match. A round adds three messages, so the
// list can pass n by up to two. For n = 2000, round 667 brings it to 2002, and the resize keeps
// only that round's user message.
void build_conversation(ConversationState *state, int n) {
    state->messages.clear();
    InternalMessage sys;
    sys.role = MESSAGE_ROLE_SYSTEM;
    sys.contents.push_back(text_block(std::string(8000, 's')));
    state->messages.push_back(std::move(sys));
    for (int i = 1; state->messages.size() < (size_t)n; i++) {
        InternalMessage u;
        u.role = MESSAGE_ROLE_USER;
        u.contents.push_back(text_block("please look at file " + std::to_string(i) + std::string(300, 'u')));
        state->messages.push_back(std::move(u));

        InternalMessage a;
        a.role = MESSAGE_ROLE_ASSISTANT;
        a.contents.push_back(text_block("reading it " + std::string(200, 'a')));
        InternalContent call;
        call.type = CONTENT_TOOL_CALL;
        call.tool_id = "call_" + std::to_string(i);
        // A nonzero remainder picks Read, so every third call (i = 3, 6, 9, ...) is Bash.
        call.tool_name = i % 3 ? "Read" : "Bash";
        call.tool_input = Json{{"path", "src/file" + std::to_string(i) + ".cpp"}};
        a.contents.push_back(std::move(call));
        state->messages.push_back(std::move(a));

        InternalMessage r;
        r.role = MESSAGE_ROLE_USER;
        InternalContent res;
        res.type = CONTENT_TOOL_RESULT;
        res.tool_id = "call_" + std::to_string(i);
        res.tool_name = "Read";
        res.tool_result = Json{{"content", std::string(1500, 'r')}};
        r.contents.push_back(std::move(res));
        state->messages.push_back(std::move(r));
    }
    state->messages.resize((size_t)n);
}

void BM_Compaction2000(benchmark::State &st) {
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the path of the directory it
    // created.
    char tmpl[] = "/tmp/vornix-bench-compaction-XXXXXX";
    if (!mkdtemp(tmpl)) {
        st.SkipWithError("mkdtemp failed");
        return;
    }
    std::string dir = tmpl;
    // Points the memory database at a file in the scratch directory. VORNIX_NO_STORAGE is removed
    // so that a value left in the environment does not apply to this run.
    setenv("VORNIX_MEMORY_PATH", (dir + "/memory.db").c_str(), 1);
    unsetenv("VORNIX_NO_STORAGE");
    // Closes any global database first, so the init below opens the one at the path just set.
    memory_db_cleanup_global();
    if (memory_db_init_global(nullptr) != 0) {
        st.SkipWithError("memory database did not open");
        return;
    }
    compaction_set_summary_call_for_testing(instant_summary);

    ConversationState state;
    state.api_key = "bench-key";
    state.api_url = "http://127.0.0.1:1/v1";
    CompactionConfig config;
    compaction_init_config(&config, 1, "bench-model");
    // Keeps the 20 newest messages out of the part that gets summarised.
    config.keep_recent = 20;
    for (auto _ : st) {
        // Only compaction_perform is timed. Rebuilding the 2,000 messages happens while timing is
        // paused.
        st.PauseTiming();
        build_conversation(&state, 2000);
        st.ResumeTiming();
        CompactionOutcome out;
        // A failed call, or one that leaves the list as it was, ends the run with an error instead
        // of timing no work.
        if (compaction_perform(&state, &config, "bench", &out) != 0 || !out.performed) {
            st.SkipWithError("compaction did not happen");
            break;
        }
    }
    // Restores the normal summary call and closes the database before its directory is removed.
    compaction_set_summary_call_for_testing(nullptr);
    memory_db_cleanup_global();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_Compaction2000)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
