// Laying out assistant replies as the conversation view does: every entry
// that scrolls into view or changes is laid out again, so the cost must stay
// linear in the reply. Cases: a 2,000-line reply mixing every construct, the
// same with the entry's cache kept between renders, a 1 MB reply, and a 1 MB
// reply on a single line. All at 100 columns.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "tui/tui_render.hpp"

namespace {

// A reply built from a fixed cycle of blocks, so every run lays out the same
// bytes: headings, paragraphs with emphasis and code spans, nested lists, a
// quote, a fenced code block, a table, rules, CJK text and emoji.
std::string mixed_reply(size_t min_lines, size_t min_bytes) {
    static const char *const blocks[] = {
        "## Step %d: read the configuration\n",
        "The loader reads **every** file in order and keeps the *last* value of each key; a key that is "
        "missing falls back to `DEFAULT_%d` and a ~~wrong~~ malformed value is logged and skipped.\n",
        "- first, the global file\n  - then the project file\n    1. its `settings` object\n"
        "    2. its **overrides**\n- finally the environment\n",
        "> Note: values from the environment win over both files, see [the notes](https://example.com/%d).\n",
        "```cpp\nint config_load(const char *path, Config *out) {\n\tif (!path)\n\t\treturn -1;\n"
        "    return parse_file(path, out);  // step %d\n}\n```\n",
        "| Key | Meaning | Default |\n|-----|---------|---------|\n| `model` | the model to ask | none |\n"
        "| `theme` | colour theme, by name or by file path of a theme | tomorrow-night |\n"
        "| **wrap** | wrap long lines at the view width | %d |\n",
        "\xE8\xA8\xAD\xE5\xAE\x9A\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\xE3\x82\x92\xE8\xAA\xAD\xE3\x81"
        "\xBF\xE8\xBE\xBC\xE3\x81\xBF\xE3\x81\xBE\xE3\x81\x99 \xF0\x9F\x98\x80 done (%d).\n",
        "\n---\n\n",
    };
    std::string out;
    size_t lines = 0;
    char buf[1024];
    for (int step = 0; lines < min_lines || out.size() < min_bytes; ++step) {
        for (const char *block : blocks) {
            int n = std::snprintf(buf, sizeof buf, block, step);
            out.append(buf, static_cast<size_t>(n));
            for (int k = 0; k < n; ++k)
                lines += buf[k] == '\n';
        }
    }
    return out;
}

std::string single_line(size_t bytes) {
    std::string out;
    while (out.size() < bytes)
        out += "a sentence with **bold** and `code` in it, ";
    out.resize(bytes);
    return out;
}

void run(benchmark::State &state, const std::string &text, bool cached) {
    MarkdownStyle style;
    style.width = 100;
    std::unique_ptr<MarkdownCache> slot;
    size_t rows = 0;
    for (auto _ : state) {
        std::vector<RenderRow> out = tui_render_markdown(text, style, cached ? &slot : nullptr);
        rows = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Reply2000Lines(benchmark::State &state) {
    static const std::string text = mixed_reply(2000, 0);
    run(state, text, false);
}

void BM_Reply2000LinesCached(benchmark::State &state) {
    static const std::string text = mixed_reply(2000, 0);
    run(state, text, true);
}

void BM_Reply1MB(benchmark::State &state) {
    static const std::string text = mixed_reply(0, 1 << 20);
    run(state, text, false);
}

void BM_SingleLine(benchmark::State &state) {
    const std::string text = single_line(static_cast<size_t>(state.range(0)));
    run(state, text, false);
}

}  // namespace

BENCHMARK(BM_Reply2000Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reply2000LinesCached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reply1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleLine)->Arg(1 << 18)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
