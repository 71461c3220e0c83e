// Resuming the long session of a large history (`vornix -r`): its final
// request of 2,000 messages rebuilt into a conversation. Goal: < 200 ms.

#include <benchmark/benchmark.h>

#include "../storage/session_fixture.hpp"
#include "agent/session_resume.hpp"
#include "core/conversation_state.hpp"
#include "storage/persistence.hpp"

namespace {

void BM_ResumeLongSession(benchmark::State &state) {
    PersistenceDbPtr p(persistence_init(session_fixture_db_path().c_str()));
    for (auto _ : state) {
        ConversationState conv;
        conversation_state_init(&conv);
        if (session_load_from_db(p.get(), kLongSession, &conv) != 0)
            state.SkipWithError("resume failed");
        benchmark::DoNotOptimize(conversation_count(&conv));
        conversation_free(&conv);
        conversation_state_destroy(&conv);
    }
}
BENCHMARK(BM_ResumeLongSession)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return session_fixture_main(argc, argv, "bench_session_resume"); }
