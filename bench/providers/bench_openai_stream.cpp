// Throughput and memory of the chat-completions provider's hot paths:
//   BM_StreamAccumulate   a 5 MB recorded stream of small chunks (text and
//                         fragmented tool calls) through the event parser and
//                         the stream handler, then rebuilt into one reply;
//   BM_BuildRequest       the request for a 1,000-message conversation with
//                         large tool results (and, separately, its serialisation);
//   BM_StreamRequestBody  the same with a tool catalogue and the stream members
//                         added, serialised: the body of a streamed call;
//   peak memory           accumulating a 20 MB streamed reply, measured in a
//                         fresh child process (see measure_peak below), with
//                         the peak after each step of the rebuild.
// bench/providers/peak_rss_stream.py measures the same reply through the whole
// built program.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/conversation_state.hpp"
#include "http/sse_parser.hpp"
#include "providers/openai_chat_parser.hpp"
#include "providers/openai_messages.hpp"
#include "providers/openai_streaming.hpp"
#include "providers/streaming_tool_accumulator.hpp"

namespace {

// libcurl hands the body over in pieces of at most this size.
constexpr size_t NET_PIECE = 16384;

// One chunk as OpenAI sends it, with the members real chunks carry.
std::string sse_chunk(const Json &delta, const char *finish = nullptr) {
    Json c = {{"id", "chatcmpl-AbCdEf0123456789"},
              {"object", "chat.completion.chunk"},
              {"created", 1733900000},
              {"model", "gpt-4o-2024-08-06"},
              {"system_fingerprint", "fp_7f6be3efb0"}};
    Json choice = {{"index", 0}, {"delta", delta}, {"logprobs", nullptr}};
    choice["finish_reason"] = finish ? Json(finish) : Json(nullptr);
    c["choices"] = Json::array({choice});
    c["usage"] = nullptr;
    return "data: " + c.dump() + "\n\n";
}

// A recorded-looking stream of about target bytes: mostly text deltas of a
// word or two, every so often a tool call whose arguments arrive in small
// fragments, then finish, usage and [DONE].
std::string make_stream(size_t target, size_t *events) {
    static const char *const words[] = {"the ", "file ", "function ", "returns ", "a ", "value ", "when ",
                                        "called ", "with ", "nullptr ", "and ", "logs ", "it.\n", "We ", "should "};
    std::mt19937 rng(42);
    std::string s;
    size_t n = 0;
    int call_index = 0;
    s += sse_chunk({{"role", "assistant"}, {"content", ""}});
    n++;
    while (s.size() < target) {
        if (rng() % 60 == 0) {
            std::string id = "call_" + std::to_string(call_index);
            s += sse_chunk({{"tool_calls", Json::array({{{"index", call_index},
                                                          {"id", id},
                                                          {"type", "function"},
                                                          {"function", {{"name", "Edit"}, {"arguments", ""}}}}})}});
            n++;
            std::string args = "{\"file_path\": \"src/providers/openai_provider.cpp\", \"old_string\": \"return 0;\\n"
                               "}\", \"new_string\": \"return rc;\\n}\", \"replace_all\": false}";
            for (size_t pos = 0; pos < args.size(); pos += 7) {
                s += sse_chunk({{"tool_calls", Json::array({{{"index", call_index},
                                                              {"function", {{"arguments", args.substr(pos, 7)}}}}})}});
                n++;
            }
            call_index++;
            continue;
        }
        std::string text = std::string(words[rng() % 15]) + words[rng() % 15];
        s += sse_chunk({{"content", text}});
        n++;
    }
    s += sse_chunk(Json::object(), "tool_calls");
    s += "data: {\"id\":\"chatcmpl-AbCdEf0123456789\",\"object\":\"chat.completion.chunk\",\"choices\":[],"
         "\"usage\":{\"prompt_tokens\":12000,\"completion_tokens\":900000,\"total_tokens\":912000}}\n\n";
    s += "data: [DONE]\n\n";
    n += 3;
    *events = n;
    return s;
}

// Parser + handler over a whole stream; the rebuilt reply is returned.
Json accumulate(const std::string &stream, ConversationState *state) {
    OpenAIStreamContext ctx;
    openai_streaming_accumulator_init(&ctx, state);
    SseParserPtr parser = sse_parser_create(openai_streaming_event_handler, &ctx);
    for (size_t pos = 0; pos < stream.size(); pos += NET_PIECE)
        sse_parser_process_data(parser.get(), stream.data() + pos, std::min(NET_PIECE, stream.size() - pos));
    return openai_streaming_build_response(&ctx, true);
}

void BM_StreamAccumulate(benchmark::State &st) {
    size_t events = 0;
    std::string stream = make_stream(5 * 1000 * 1000, &events);
    ConversationState state;
    size_t calls = 0;
    for (auto _ : st) {
        Json reply = accumulate(stream, &state);
        calls = reply["choices"][0]["message"]["tool_calls"].size();
        benchmark::DoNotOptimize(reply);
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * stream.size()));
    st.SetItemsProcessed((int64_t)(st.iterations() * events));
    st.counters["stream_MB"] = (double)stream.size() / 1e6;
    st.counters["events"] = (double)events;
    st.counters["tool_calls"] = (double)calls;
}
BENCHMARK(BM_StreamAccumulate)->Unit(benchmark::kMillisecond);

// A 1,000-message conversation: system prompt, then rounds of user question,
// assistant tool call, tool result of result_bytes (file content with the
// quotes, backslashes and line breaks real files have).
void fill_conversation(ConversationState *state, size_t result_bytes) {
    state->model = "gpt-4o";
    state->max_tokens = 16384;
    std::string line = "    if (x == \"value\") { printf(\"%d\\n\", y); } // tab\there\n";
    std::string content;
    while (content.size() < result_bytes)
        content += line;
    content.resize(result_bytes);
    InternalMessage sys;
    sys.role = MESSAGE_ROLE_SYSTEM;
    sys.contents.push_back({});
    sys.contents[0].text = std::string(12000, 's');
    state->messages.push_back(sys);
    for (int i = 0; state->messages.size() < 1000; i++) {
        std::string id = "call_" + std::to_string(i);
        InternalMessage user;
        user.role = MESSAGE_ROLE_USER;
        user.contents.push_back({});
        user.contents[0].text = "Please look at file number " + std::to_string(i) + " and fix the bug.";
        InternalMessage assistant;
        assistant.role = MESSAGE_ROLE_ASSISTANT;
        InternalContent text;
        text.text = "Reading the file first.";
        InternalContent call;
        call.type = CONTENT_TOOL_CALL;
        call.tool_id = id;
        call.tool_name = "Read";
        call.tool_input = {{"file_path", "src/module_" + std::to_string(i) + ".cpp"}, {"offset", 0}, {"limit", 400}};
        assistant.contents = {text, call};
        InternalMessage results;
        results.role = MESSAGE_ROLE_USER;
        InternalContent r;
        r.type = CONTENT_TOOL_RESULT;
        r.tool_id = id;
        r.tool_name = "Read";
        r.tool_result = {{"status", "success"}, {"file_path", "src/module.cpp"}, {"content", content}, {"lines", 400}};
        results.contents = {r};
        state->messages.push_back(user);
        if (state->messages.size() < 1000)
            state->messages.push_back(assistant);
        if (state->messages.size() < 1000)
            state->messages.push_back(results);
    }
}

void BM_BuildRequest(benchmark::State &st) {
    ConversationState state;
    fill_conversation(&state, (size_t)st.range(0));
    size_t bytes = 0;
    for (auto _ : st) {
        std::optional<Json> req = build_openai_request_with_reasoning(&state, false, false);
        benchmark::DoNotOptimize(req);
        bytes = (*req)["messages"].size();
    }
    st.counters["messages"] = (double)state.messages.size();
    st.counters["out_messages"] = (double)bytes;
}
BENCHMARK(BM_BuildRequest)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_BuildAndSerializeRequest(benchmark::State &st) {
    ConversationState state;
    fill_conversation(&state, (size_t)st.range(0));
    size_t size = 0;
    for (auto _ : st) {
        std::optional<Json> req = build_openai_request_with_reasoning(&state, false, false);
        std::string text = openai_json_compact(*req);  // as the provider serialises it
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    st.counters["body_MB"] = (double)size / 1e6;
    st.SetBytesProcessed((int64_t)(st.iterations() * size));
}
BENCHMARK(BM_BuildAndSerializeRequest)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond);

// What the provider does for a streamed call: a catalogue of tools offered,
// "stream" and "stream_options" added to the built request, then the body text.
Json bench_tools(ConversationState *, bool) {
    Json tools = Json::array();
    for (const char *name : {"Read", "Write", "Edit", "Bash", "Grep", "Glob"}) {
        Json params = {{"type", "object"},
                       {"properties", {{"path", {{"type", "string"}, {"description", "Path of the file to use."}}}}},
                       {"required", Json::array({"path"})}};
        tools.push_back({{"type", "function"},
                         {"function", {{"name", name}, {"description", "A tool of the bench."}, {"parameters", params}}}});
    }
    return tools;
}

void BM_StreamRequestBody(benchmark::State &st) {
    ConversationState state;
    fill_conversation(&state, (size_t)st.range(0));
    state.hooks.tool_definitions = bench_tools;
    size_t size = 0;
    for (auto _ : st) {
        std::optional<Json> req = build_openai_request_with_reasoning(&state, false, false);
        (*req)["stream"] = true;
        (*req)["stream_options"] = Json::object({{"include_usage", true}});
        std::string text = openai_json_compact(*req);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    st.counters["body_MB"] = (double)size / 1e6;
}
BENCHMARK(BM_StreamRequestBody)->Arg(16384)->Unit(benchmark::kMillisecond);

// ---- peak memory ----

long max_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Event-stream text of a reply made of text_bytes of content, reasoning_bytes
// of reasoning and args_bytes of tool-call arguments, produced piece by piece
// into a fixed buffer so that the input never sits in memory as a whole.
class StreamSource {
  public:
    StreamSource(size_t text_bytes, size_t reasoning_bytes, size_t args_bytes)
        : left_{reasoning_bytes, text_bytes, args_bytes} {}
    // The next event, or "" at the end.
    std::string next() {
        static const char *const piece = "abcdefgh ijklmnop qrstuvwx yz0123 456789.";
        constexpr size_t DELTA = 24;  // bytes of reply per event: services send a few tokens each
        for (; phase_ < 3; phase_++) {
            if (left_[phase_] == 0)
                continue;
            size_t n = std::min(DELTA, left_[phase_]);
            left_[phase_] -= n;
            std::string frag(piece, n);
            if (phase_ == 0)
                return sse_chunk({{"reasoning_content", frag}});
            if (phase_ == 1)
                return sse_chunk({{"content", frag}});
            if (!call_started_) {
                call_started_ = true;
                args_open_ = true;
                return sse_chunk({{"tool_calls", Json::array({{{"index", 0},
                                                               {"id", "call_big"},
                                                               {"function", {{"name", "Write"}, {"arguments", "{\"c\":\""}}}}})}});
            }
            return sse_chunk({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", frag}}}}})}});
        }
        if (args_open_) {
            args_open_ = false;
            return sse_chunk({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", "\"}"}}}}})}},
                             "tool_calls");
        }
        if (!done_) {
            done_ = true;
            return "data: [DONE]\n\n";
        }
        return "";
    }

  private:
    size_t left_[3];
    int phase_ = 0;
    bool call_started_ = false;
    bool args_open_ = false;
    bool done_ = false;
};

// Runs in a fresh process (the bench re-executes itself), so that the peak
// resident size reflects this work alone: baseline after warm-up, peak after
// accumulating, and peak after the whole rebuild the provider performs
// (chat-completion document, its compact text, the ApiResponse).
int peak_child(size_t reply_bytes) {
    size_t text = reply_bytes * 7 / 10, reasoning = reply_bytes / 10, args = reply_bytes - text - reasoning;
    ConversationState state;
    OpenAIStreamContext ctx;
    openai_streaming_accumulator_init(&ctx, &state);
    SseParserPtr parser = sse_parser_create(openai_streaming_event_handler, &ctx);
    StreamSource src(text, reasoning, args);
    std::string buffer;
    buffer.reserve(NET_PIECE * 2);
    long base_kb = max_rss_kb();
    size_t wire = 0;
    for (std::string ev = src.next(); !ev.empty(); ev = src.next()) {
        buffer += ev;
        if (buffer.size() >= NET_PIECE) {
            sse_parser_process_data(parser.get(), buffer.data(), buffer.size());
            wire += buffer.size();
            buffer.clear();
        }
    }
    sse_parser_process_data(parser.get(), buffer.data(), buffer.size());
    wire += buffer.size();
    long accum_kb = max_rss_kb();
    size_t got = ctx.text.size() + ctx.reasoning.size() + ctx.tools.bytes;

    // The same steps, in the same order, as the provider after a stream; the
    // peak after each says which one raised it.
    std::string steps;
    auto step = [&](const char *name) {
        char buf[64];
        snprintf(buf, sizeof buf, " %s=%.1fMB", name, (max_rss_kb() - base_kb) / 1024.0);
        steps += buf;
    };
    step("accumulate");
    Json reply = openai_streaming_build_response(&ctx, true);
    step("rebuild");
    openai_streaming_context_free(&ctx);
    parser.reset();
    std::string raw = openai_json_compact(reply);
    step("compact_text");
    std::unique_ptr<ApiResponse> resp = openai_parse_chat_completion_response(std::move(reply), "bench");
    step("api_response");
    long full_kb = max_rss_kb();
    printf("peak-memory steps:%s\n", steps.c_str());
    printf("peak-memory reply=%.1fMB accumulated=%.1fMB wire=%.1fMB accumulate_delta=%.1fMB (%.2fx) "
           "with_rebuild_delta=%.1fMB (%.2fx) tool_calls=%zu\n",
           reply_bytes / 1048576.0, got / 1048576.0, wire / 1048576.0, (accum_kb - base_kb) / 1024.0,
           (accum_kb - base_kb) * 1024.0 / reply_bytes, (full_kb - base_kb) / 1024.0,
           (full_kb - base_kb) * 1024.0 / reply_bytes, resp ? resp->tool_calls.size() : (size_t)0);
    return resp && raw.size() > reply_bytes ? 0 : 1;
}

void measure_peak(const char *self) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(self, self, "--peak-child", (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const size_t reply_bytes = 20u * 1024 * 1024;
    if (argc > 1 && strcmp(argv[1], "--peak-child") == 0)
        return peak_child(reply_bytes);
    measure_peak("/proc/self/exe");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
