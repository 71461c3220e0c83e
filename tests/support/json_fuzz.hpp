#pragma once
// Random JSON texts for the bounded fuzz runs of the parsing entry points:
// a chain of nested arrays and objects of random depth (shallow most of the
// time, now and then around a limit or far past it), random width at each
// level, strings with escapes, brackets and multi-byte characters inside (a
// scanner that forgets strings miscounts on them), numbers and literals.
// About a third of the cases are then damaged: cut short, a byte changed, or
// a stray bracket or quote put in. Seeded, so a failing case comes back.
//
//   JsonFuzz fuzz(20240501);
//   JsonFuzzCase c = fuzz.next();   // c.text; c.depth when c.intact

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct JsonFuzzCase {
    std::string text;
    int depth = 0;        // nesting of arrays and objects, when intact
    bool intact = true;   // left undamaged (it may still hold a byte that is not UTF-8)
};

class JsonFuzz {
  public:
    explicit JsonFuzz(uint64_t seed) : rng_(seed) {}

    JsonFuzzCase next() {
        JsonFuzzCase c;
        int spine = pick_depth();
        wide_ok_ = spine <= 12;
        bad_byte_ = coin(10);
        c.depth = spine;
        std::vector<char> closers;
        std::string &t = c.text;
        for (int level = 0; level < spine; ++level) {
            bool object = coin(50);
            t += object ? '{' : '[';
            int before = width();
            for (int i = 0; i < before; ++i) {
                if (object)
                    t += key() + ':';
                c.depth = std::max(c.depth, level + 1 + sibling(t));
                t += ',';
            }
            if (object)
                t += key() + ':';
            closers.push_back(object ? '}' : ']');
        }
        if (spine == 0 || coin(80)) {
            scalar(t);
        } else {
            t += coin(50) ? "[]" : "{}";
            c.depth = std::max(c.depth, spine + 1);
        }
        for (int level = spine - 1; level >= 0; --level) {
            bool object = closers[level] == '}';
            // Members after a deep one only in shallow documents: the
            // library's ordered objects copy their members (recursively)
            // whenever they grow, which makes judging a deep case slow.
            int after = coin(70) || (object && !wide_ok_) ? 0 : width();
            for (int i = 0; i < after; ++i) {
                t += ',';
                if (object)
                    t += key() + ':';
                c.depth = std::max(c.depth, level + 1 + sibling(t));
            }
            t += closers[level];
        }
        if (coin(33))
            damage(c);
        return c;
    }

    // The nesting depth of a parsed value, measured without recursion.
    static int depth_of(const nlohmann::ordered_json &v) {
        int deepest = 0;
        std::vector<std::pair<const nlohmann::ordered_json *, int>> stack{{&v, 0}};
        while (!stack.empty()) {
            auto [node, d] = stack.back();
            stack.pop_back();
            if (!node->is_structured())
                continue;
            deepest = std::max(deepest, d + 1);
            for (const auto &child : *node)
                stack.emplace_back(&child, d + 1);
        }
        return deepest;
    }

  private:
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool coin(int percent) { return range(1, 100) <= percent; }

    int pick_depth() {
        int r = range(1, 100);
        if (r <= 55)
            return range(0, 12);
        if (r <= 70)
            return range(250, 262);  // around the tool-argument limit
        if (r <= 85)
            return range(505, 518);  // around the document limit
        return range(600, 1200);
    }
    // Most levels hold one value; some are wide (only in shallow documents,
    // so that a run stays quick under the sanitizers).
    int width() {
        int r = range(1, 100);
        if (r <= 60)
            return 0;
        return r <= 95 || !wide_ok_ ? range(1, 3) : range(20, 120);
    }
    // Unique, so no member replaces another (the chain among them).
    std::string key() {
        std::string k = "\"";
        string_body(k, range(0, 6));
        return k + "#" + std::to_string(++keys_) + "\"";
    }
    // A small value beside the chain; returns its own depth.
    int sibling(std::string &t) {
        int r = range(1, 100);
        if (r <= 80) {
            scalar(t);
            return 0;
        }
        if (r <= 90) {
            t += "[";
            scalar(t);
            t += ",{";
            t += key() + ":[]}]";
            return 3;
        }
        t += "{";
        t += key() + ":";
        scalar(t);
        t += "}";
        return 1;
    }
    void scalar(std::string &t) {
        switch (range(0, 7)) {
        case 0: t += "null"; break;
        case 1: t += coin(50) ? "true" : "false"; break;
        case 2: t += std::to_string(range(-100000, 100000)); break;
        case 3: t += "-12.5e-3"; break;
        case 4: t += "18446744073709551615"; break;
        default:
            t += '"';
            string_body(t, range(0, 12));
            t += '"';
        }
    }
    // Characters that look like structure, escapes of every kind, UTF-8.
    void string_body(std::string &t, int n) {
        static const char *const pieces[] = {
            "a", "Z", " ", "[", "]", "{", "}", ",", ":", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9",
            "\\ud83d\\ude00", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        };
        for (int i = 0; i < n; ++i)
            t += pieces[range(0, (int)(sizeof pieces / sizeof pieces[0]) - 1)];
        // In one document of ten, one byte that is not UTF-8, for the lenient parse.
        if (bad_byte_ && coin(20)) {
            t += '\xff';
            bad_byte_ = false;
        }
    }
    void damage(JsonFuzzCase &c) {
        c.intact = false;
        if (c.text.empty())
            return;
        size_t at = (size_t)range(0, (int)c.text.size() - 1);
        switch (range(0, 3)) {
        case 0: c.text.resize(at); break;
        case 1: c.text[at] = (char)range(0, 255); break;
        case 2: c.text.insert(at, 1, coin(50) ? '[' : '"'); break;
        default: c.text.insert(at, std::string((size_t)range(1, 2000), '['));
        }
    }

    std::mt19937_64 rng_;
    uint64_t keys_ = 0;
    bool wide_ok_ = false;
    bool bad_byte_ = false;
};
