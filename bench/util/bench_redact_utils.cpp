// Throughput of secret redaction on realistic tool output: the library's
// RE2-based redactor against the same six patterns and the same replacement
// driver run through POSIX regcomp/regexec.

#include <benchmark/benchmark.h>
#include <regex.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/redact_utils.hpp"

namespace {

// ---------------------------------------------------------------------------
// Input: what Read and Bash hand back in a coding session. Built from a fixed
// seed so that every run measures the same bytes.

class TextMaker {
  public:
    explicit TextMaker(unsigned seed) : rng_(seed) {}

    std::string make(size_t size) {
        std::string out;
        out.reserve(size + 4096);
        size_t next_secret = 40000;
        while (out.size() < size) {
            switch (pick(10)) {
            case 0: case 1: case 2: case 3: cpp_function(out); break;
            case 4: case 5: case 6: build_log(out); break;
            case 7: case 8: json_record(out); break;
            default: test_log(out); break;
            }
            if (out.size() >= next_secret) {  // a few secrets, about one per 100 KB
                secret_line(out);
                next_secret += 80000 + pick(40000);
            }
        }
        out.resize(size);
        return out;
    }

  private:
    std::mt19937 rng_;

    size_t pick(size_t n) { return rng_() % n; }
    const char *one(const std::vector<const char *> &v) { return v[pick(v.size())]; }

    std::string ident() {
        static const std::vector<const char *> parts = {
            "buffer", "count", "index", "result", "path", "node", "entry", "state", "value",
            "offset", "length", "line", "item", "text", "name", "config", "request", "reply",
            "session", "stream", "parser", "cursor", "width", "height", "cache", "queue"};
        std::string s = one(parts);
        if (pick(2)) {
            s += '_';
            s += one(parts);
        }
        return s;
    }

    std::string alnum(size_t n) {
        static const char cs[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += cs[pick(sizeof(cs) - 1)];
        return s;
    }

    void cpp_function(std::string &o) {
        std::string fn = ident();
        o += "// Returns the " + ident() + " of the " + ident() + ", or -1 when it is missing.\n";
        o += "static int " + fn + "_update(State *st, std::string_view " + ident() + ") {\n";
        size_t lines = 4 + pick(14);
        for (size_t i = 0; i < lines; ++i) {
            switch (pick(9)) {
            case 0:
                o += "    if (!st || st->" + ident() + ".empty())\n        return -1;\n";
                break;
            case 1:
                o += "    for (size_t i = 0; i < " + ident() + ".size(); ++i)\n        " + ident() +
                     " += " + ident() + "[i] * " + std::to_string(pick(64)) + ";\n";
                break;
            case 2:
                o += "    auto " + ident() + " = std::make_unique<" + ident() + "_t>(" +
                     std::to_string(pick(4096)) + ");\n";
                break;
            case 3:
                o += "    LOG_DEBUG(\"[" + ident() + "] %s: %zu bytes\", " + ident() +
                     ".c_str(), " + ident() + ".size());\n";
                break;
            case 4:
                o += "    std::string " + ident() + " = st->" + ident() + "->" + ident() +
                     "(\"" + ident() + "\");\n";
                break;
            case 5:
                o += "    // Keep the " + ident() + " until the " + ident() +
                     " arrives: a server may split one event across reads.\n";
                break;
            case 6:
                o += "    const char *token = next_token(&" + ident() + ", ':');\n";
                break;
            case 7:
                o += "    switch (" + ident() + "->kind) {\n    case KIND_" + alnum(4) +
                     ": return " + std::to_string(pick(9)) + ";\n    default: break;\n    }\n";
                break;
            default:
                o += "    st->" + ident() + " = " + ident() + " ? " + ident() + "->" + ident() +
                     " : nullptr;\n";
                break;
            }
        }
        o += "    return 0;\n}\n\n";
    }

    void build_log(std::string &o) {
        std::string file = std::string(one({"util", "core", "tools", "http", "storage"})) + "/" +
                           ident() + ".cpp";
        switch (pick(4)) {
        case 0:
            o += '[';
            o += std::to_string(pick(400));
            o += "/400] Building CXX object CMakeFiles/vornix_lib.dir/src/" + file + ".o\n";
            break;
        case 1:
            o += "/usr/bin/c++ -DVORNIX_VERSION_STRING=\"\\\"0.36.177\\\"\" -I/work/main/src "
                 "-isystem /usr/include/re2 -O2 -g -std=c++20 -Wall -Wextra -MD -MT "
                 "CMakeFiles/vornix_lib.dir/src/" +
                 file + ".o -MF CMakeFiles/vornix_lib.dir/src/" + file +
                 ".o.d -o CMakeFiles/vornix_lib.dir/src/" + file + ".o -c /work/main/src/" +
                 file + "\n";
            break;
        case 2:
            o += "/work/main/src/" + file + ":" + std::to_string(1 + pick(900)) + ":" +
                 std::to_string(1 + pick(80)) + ": warning: unused variable '" + ident() +
                 "' [-Wunused-variable]\n  " + std::to_string(pick(900)) + " |     int " +
                 ident() + " = 0;\n      |         ^~~~~\n";
            break;
        default:
            o += "In file included from /usr/include/c++/12/bits/stl_algo.h:61,\n"
                 "                 from /work/main/src/" +
                 file + ":" + std::to_string(pick(40)) + ":\n";
            break;
        }
    }

    void json_record(std::string &o) {
        o += "{\"id\": " + std::to_string(pick(1000000)) + ", \"name\": \"" + ident() +
             "\", \"path\": \"src/" + ident() + "/" + ident() + ".cpp\", \"size\": " +
             std::to_string(pick(90000)) + ", \"tags\": [\"" + ident() + "\", \"" + ident() +
             "\"], \"url\": \"https://github.com/example/" + ident() + "/blob/main/" + ident() +
             ".md\", \"modified\": \"2024-0" + std::to_string(1 + pick(9)) + "-1" +
             std::to_string(pick(10)) + "T12:3" + std::to_string(pick(10)) +
             ":00Z\", \"integrity\": \"sha512-" + alnum(40) + "\"}\n";
    }

    void test_log(std::string &o) {
        std::string t = ident() + "." + ident();
        o += "[ RUN      ] " + t + "\n[       OK ] " + t + " (" + std::to_string(pick(40)) +
             " ms)\n";
    }

    void secret_line(std::string &o) {
        switch (pick(6)) {
        case 0: o += "export OPENAI_API_KEY=sk-proj-" + alnum(48) + "\n"; break;
        case 1: o += "remote: https://x-access-token:ghp_" + alnum(36) + "@github.com/a/b\n"; break;
        case 2: o += "DATABASE_URL=postgres://app:" + alnum(20) + "@db.internal:5432/app\n"; break;
        case 3: o += "curl -H 'Authorization: Bearer " + alnum(40) + "' https://api.example.com\n"; break;
        case 4: o += "{\"user\": \"ci\", \"password\": \"" + alnum(24) + "\"}\n"; break;
        default: o += "aws_access_key_id = AKIA" + alnum(16) + "\n"; break;
        }
    }
};

const std::string &input_10mb() {
    static const std::string text = TextMaker(20240611).make(10u << 20);
    return text;
}

// ---------------------------------------------------------------------------
// The same passes through POSIX regexec: same patterns, same chunking, same
// replacements, same private-key step.

// A compiled POSIX pattern, released with the object.
struct PosixRegex {
    regex_t re{};
    bool ok = false;
    PosixRegex() = default;
    PosixRegex(const PosixRegex &) = delete;
    PosixRegex &operator=(const PosixRegex &) = delete;
    ~PosixRegex() {
        if (ok)
            regfree(&re);
    }
};

struct PosixPatterns {
    PosixRegex pass[REDACT_PASS_COUNT + 1];
    bool ready = true;
    PosixPatterns() {
        for (int i = 1; i <= REDACT_PASS_COUNT; ++i) {
            int flags = REG_EXTENDED | (redact_pass_icase(i) ? REG_ICASE : 0);
            pass[i].ok = regcomp(&pass[i].re, redact_pass_pattern(i).c_str(), flags) == 0;
            ready = ready && pass[i].ok;
        }
    }
};

const PosixPatterns &posix_patterns() {
    static const PosixPatterns compiled;
    return compiled;
}

std::string posix_pass(const regex_t *re, int pass, const std::string &text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4 + 256);
    // Only the groups the replacement reads, as the library asks of RE2.
    const int nspans = redact_pass_spans(pass);
    regmatch_t m[8];
    RedactSpan spans[8];
    size_t pos = 0, matches = 0;
    while (pos < text.size()) {
        if (regexec(re, text.c_str() + pos, (size_t)nspans, m, 0) != 0)
            break;
        if (matches++ == REDACT_MATCH_LIMIT)
            break;
        for (int i = 0; i < nspans; ++i) {
            spans[i].begin = m[i].rm_so < 0 ? -1 : (long)(pos + (size_t)m[i].rm_so);
            spans[i].end = m[i].rm_eo < 0 ? -1 : (long)(pos + (size_t)m[i].rm_eo);
        }
        size_t mb = (size_t)spans[0].begin, me = (size_t)spans[0].end;
        out.append(text, pos, mb - pos);
        if (me == mb) {
            out += text[mb];
            pos = mb + 1;
            continue;
        }
        redact_append_replacement(pass, out, text, spans);
        pos = me;
    }
    if (pos < text.size())
        out.append(text, pos, std::string::npos);
    return out;
}

std::string posix_redact(std::string_view text) {
    const PosixPatterns &p = posix_patterns();
    std::string joined;
    for (size_t start = 0; start < text.size();) {
        size_t end = redact_chunk_end(text, start);
        std::string cur(text.substr(start, end - start));
        for (int pass = 1; pass <= REDACT_PASS_COUNT; ++pass)
            cur = posix_pass(&p.pass[pass].re, pass, cur);
        joined += cur;
        start = end;
    }
    return redact_private_key_blocks(joined);
}

// The unfiltered RE2 scan: every pass runs the engine over the whole chunk.
std::string re2_unfiltered_redact(std::string_view text) {
    std::string joined;
    for (size_t start = 0; start < text.size();) {
        size_t end = redact_chunk_end(text, start);
        std::string cur(text.substr(start, end - start));
        for (int pass = 1; pass <= REDACT_PASS_COUNT; ++pass)
            cur = redact_run_pass(pass, cur, REDACT_MATCH_LIMIT, false);
        joined += cur;
        start = end;
    }
    return redact_private_key_blocks(joined);
}

// All three variants must produce the same text, or the comparison is moot.
// Checked once, on the very text the benchmarks measure; the verdict is kept
// for every benchmark of the run.
const char *compare_outputs(const std::string &text) {
    auto lib = redact_sensitive_text(text);
    if (!lib)
        return "redact_sensitive_text returned nothing";
    if (*lib == text)
        return "input holds no secret that the redactor masks";
    if (re2_unfiltered_redact(text) != *lib)
        return "unfiltered RE2 output differs from the library";
    if (!posix_patterns().ready)
        return "regcomp failed on a pass pattern";
    if (posix_redact(text) != *lib)
        return "regexec output differs from the library";
    return nullptr;
}

bool same_output(benchmark::State &state) {
    static const char *const verdict = compare_outputs(input_10mb());
    if (verdict)
        state.SkipWithError(verdict);
    return verdict == nullptr;
}

void BM_RedactRe2(benchmark::State &state) {
    const std::string &text = input_10mb();
    if (!same_output(state))
        return;
    for (auto _ : state) {
        auto out = redact_sensitive_text(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

// The same with the credentials a run typically knows (a key from the
// environment, a few configured providers): the plain search for each of them
// comes on top of the passes.
void BM_RedactRe2KnownSecrets(benchmark::State &state) {
    const std::string &text = input_10mb();
    static const char *const kKnown[] = {"plainsecretvalue1234", "sk-proj-0123456789abcdefghijklmnopqrstuvwxyz",
                                         "configsecretvalue5678", "AbCdEfGhIjKlMnOpQrStUvWxYz012345",
                                         "ghp_aaaabbbbccccddddeeeeffffgggghhhhiiii", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
    for (const char *k : kKnown)
        redact_add_known_secret(k);
    for (auto _ : state) {
        auto out = redact_sensitive_text(text);
        benchmark::DoNotOptimize(out);
    }
    redact_clear_known_secrets();
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

void BM_RedactRe2Unfiltered(benchmark::State &state) {
    const std::string &text = input_10mb();
    for (auto _ : state) {
        auto out = re2_unfiltered_redact(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

// What recording an API call pays per text: the run's key, the header values
// and bearer tokens, then the patterns. Beside it the patterns alone on the
// same bytes, so that the difference is the credential masking.
void BM_RedactCredentials(benchmark::State &state) {
    const std::string text = input_10mb().substr(0, (size_t)state.range(0));
    for (auto _ : state) {
        auto out = redact_credentials(text, "sk-bench-0123456789abcdef");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

void BM_RedactPatternsOnly(benchmark::State &state) {
    const std::string text = input_10mb().substr(0, (size_t)state.range(0));
    for (auto _ : state) {
        auto out = redact_sensitive_text(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

// The same 10 MB as BM_RedactRe2, so that the two figures compare like for like.
void BM_RedactRegexec(benchmark::State &state) {
    const std::string &text = input_10mb();
    if (!same_output(state))
        return;
    for (auto _ : state) {
        auto out = posix_redact(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}

}  // namespace

BENCHMARK(BM_RedactRe2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactRe2KnownSecrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactRe2Unfiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCredentials)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactPatternsOnly)->Arg(2 << 20)->Unit(benchmark::kMillisecond);
// Seconds per run: a few runs are enough.
BENCHMARK(BM_RedactRegexec)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
