// What the depth limit of json_parse costs on the documents the program
// parses all day: a stream chunk, a chat reply with tool calls, a large reply.
// Each is parsed by json_parse and by the library's own parse call, which
// json_parse replaced; the two figures should match.

#include <benchmark/benchmark.h>

#include <string>

#include "util/json_utils.hpp"

namespace {

std::string stream_chunk() {
    return R"({"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1718000000,"model":"gpt-test",)"
           R"("choices":[{"index":0,"delta":{"content":" the function returns early when"},"finish_reason":null}],)"
           R"("usage":null})";
}

// A reply with some text and tool calls whose arguments carry file content.
std::string chat_reply(size_t content_bytes) {
    Json calls = Json::array();
    for (int i = 0; i < 4; ++i) {
        Json args = {{"file_path", "src/module_" + std::to_string(i) + ".cpp"},
                     {"content", std::string(content_bytes / 8, 'x') + "\n\"quoted\" \\ tab\t"},
                     {"edits", Json::array({{{"old_string", "a"}, {"new_string", "b"}}, {{"old_string", "c"}}})}};
        calls.push_back({{"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function", {{"name", "Write"}, {"arguments", args.dump()}}}});
    }
    Json reply = {{"id", "chatcmpl-1"},
                  {"object", "chat.completion"},
                  {"model", "gpt-test"},
                  {"choices", Json::array({{{"index", 0},
                                            {"message",
                                             {{"role", "assistant"},
                                              {"content", std::string(content_bytes / 2, 'y')},
                                              {"tool_calls", calls}}},
                                            {"finish_reason", "tool_calls"}}})},
                  {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 300}, {"total_tokens", 1500}}}};
    return reply.dump();
}

// Structure rather than long strings: many small objects, as a tool listing
// or a stored conversation has.
std::string many_objects(int n) {
    Json items = Json::array();
    for (int i = 0; i < n; ++i)
        items.push_back({{"number", i}, {"name", "entry " + std::to_string(i)}, {"type", i % 3 ? "file" : "dir"},
                         {"tags", Json::array({1, 2.5, true, nullptr})}});
    return Json{{"entries", items}, {"total_count", n}}.dump();
}

void run_ours(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        Json doc = json_parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

void run_library(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

const std::string kChunk = stream_chunk();
const std::string kReply = chat_reply(8 * 1024);
const std::string kLarge = chat_reply(1024 * 1024);
const std::string kObjects = many_objects(5000);

void BM_StreamChunk_json_parse(benchmark::State &s) { run_ours(s, kChunk); }
void BM_StreamChunk_library(benchmark::State &s) { run_library(s, kChunk); }
void BM_Reply8K_json_parse(benchmark::State &s) { run_ours(s, kReply); }
void BM_Reply8K_library(benchmark::State &s) { run_library(s, kReply); }
void BM_Reply1M_json_parse(benchmark::State &s) { run_ours(s, kLarge); }
void BM_Reply1M_library(benchmark::State &s) { run_library(s, kLarge); }
void BM_Objects5000_json_parse(benchmark::State &s) { run_ours(s, kObjects); }
void BM_Objects5000_library(benchmark::State &s) { run_library(s, kObjects); }

// A refused document costs no more than its first levels.
void BM_Refused20000Deep_json_parse(benchmark::State &s) { run_ours(s, std::string(20000, '[')); }

BENCHMARK(BM_StreamChunk_json_parse);
BENCHMARK(BM_StreamChunk_library);
BENCHMARK(BM_Reply8K_json_parse);
BENCHMARK(BM_Reply8K_library);
BENCHMARK(BM_Reply1M_json_parse);
BENCHMARK(BM_Reply1M_library);
BENCHMARK(BM_Objects5000_json_parse);
BENCHMARK(BM_Objects5000_library);
BENCHMARK(BM_Refused20000Deep_json_parse);

}  // namespace

BENCHMARK_MAIN();
