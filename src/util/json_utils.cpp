#include "util/json_utils.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "util/output_utils.hpp"

namespace {

// Builds the document as the library's own parser does, from its event
// interface, but refuses to open an array or object past max_depth levels:
// returning false from an event stops the parse on the spot, so the check
// costs one comparison per container and a refused document is read no
// further than its first max_depth levels.
class DepthLimitedBuilder {
  public:
    DepthLimitedBuilder(Json &root, size_t max_depth) : root_(root), max_depth_(max_depth) {
        // Most documents are shallow: one allocation covers them.
        stack_.reserve(16);
    }

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t &) { return put(v) != nullptr; }
    bool string(Json::string_t &v) { return put(v) != nullptr; }
    bool binary(Json::binary_t &v) { return put(Json::binary(v)) != nullptr; }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t &name) {
        member_ = &(*stack_.back()->get_ptr<Json::object_t *>())[name];
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &) {
        return false;
    }

    bool too_deep() const { return too_deep_; }

  private:
    // Stores a finished value where the parse stands: the root, the next
    // array element, or the member whose key came last.
    template <class Value>
    Json *put(Value &&v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<Value>(v));
            return &root_;
        }
        Json *top = stack_.back();
        if (top->is_array()) {
            Json::array_t &items = *top->get_ptr<Json::array_t *>();
            items.emplace_back(std::forward<Value>(v));
            return &items.back();
        }
        *member_ = Json(std::forward<Value>(v));
        return member_;
    }
    bool open(Json::value_t type) {
        if (stack_.size() >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        stack_.push_back(put(type));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json &root_;
    size_t max_depth_;
    std::vector<Json *> stack_;  // the open arrays and objects, innermost last
    Json *member_ = nullptr;
    bool too_deep_ = false;
};

}  // namespace

Json json_parse(std::string_view text, JsonParseError *error, int max_depth) {
    if (error)
        *error = JSON_PARSE_OK;
    Json doc;
    bool ok = false;
    bool deep = false;
    try {
        DepthLimitedBuilder builder(doc, max_depth < 1 ? 1 : (size_t)max_depth);
        ok = Json::sax_parse(text.begin(), text.end(), &builder);
        deep = builder.too_deep();
    } catch (const std::exception &) {
        // Only allocation failure gets here: the events never throw.
        ok = false;
    }
    if (ok)
        return doc;
    if (error)
        *error = deep ? JSON_PARSE_TOO_DEEP : JSON_PARSE_SYNTAX;
    return Json(Json::value_t::discarded);
}

namespace {

// A walk over JSON text that finds where values start and end. It knows
// strings (so brackets inside them do not count) and nesting, nothing more.
class SpanScanner {
  public:
    explicit SpanScanner(std::string_view text) : text_(text) {}

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r'))
            pos_++;
    }
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c) {
        if (!at(c))
            return false;
        pos_++;
        return true;
    }
    size_t pos() const { return pos_; }
    bool done() const { return pos_ >= text_.size(); }
    bool too_deep() const { return too_deep_; }

    // A string starting at the quote under the cursor; its raw bytes between
    // the quotes (escapes left as written) in *raw.
    bool string(std::string_view *raw) {
        if (!take('"'))
            return false;
        const size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                *raw = text_.substr(start, pos_ - start);
                pos_++;
                return true;
            }
            if ((unsigned char)c < 0x20)
                return false;
            pos_ += c == '\\' ? 2 : 1;
        }
        return false;
    }

    // Any value under the cursor, depth being the containers already open.
    bool value(int depth) {
        skip_space();
        if (done())
            return false;
        const char c = text_[pos_];
        if (c == '"') {
            std::string_view ignored;
            return string(&ignored);
        }
        if (c == '{' || c == '[') {
            if (depth >= JSON_MAX_DEPTH) {
                too_deep_ = true;
                return false;
            }
            // Inside a container only strings and brackets matter: scalars
            // are skipped byte by byte, their grammar left to the real parse.
            int open = 0;
            while (pos_ < text_.size()) {
                const char d = text_[pos_];
                if (d == '"') {
                    std::string_view ignored;
                    if (!string(&ignored))
                        return false;
                    continue;
                }
                if (d == '{' || d == '[') {
                    if (depth + open >= JSON_MAX_DEPTH) {
                        too_deep_ = true;
                        return false;
                    }
                    open++;
                } else if (d == '}' || d == ']') {
                    if (--open == 0) {
                        pos_++;
                        return true;
                    }
                }
                pos_++;
            }
            return false;
        }
        // A scalar: up to the next delimiter.
        const size_t start = pos_;
        while (pos_ < text_.size() && !std::strchr(",]} \t\r\n", text_[pos_]))
            pos_++;
        return pos_ > start;
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
    bool too_deep_ = false;
};

}  // namespace

namespace {

// Walks the members of the top-level object in text, handing each key to
// on_member with the scanner standing at its value; on_member consumes the
// value and returns false when it cannot. 0, or -1 when text is not a JSON
// object (*error says why).
template <class OnMember>
int walk_members(std::string_view text, JsonParseError *error, OnMember on_member) {
    if (error)
        *error = JSON_PARSE_OK;
    SpanScanner scan(text);
    auto fail = [&]() {
        if (error)
            *error = scan.too_deep() ? JSON_PARSE_TOO_DEEP : JSON_PARSE_SYNTAX;
        return -1;
    };
    try {
        scan.skip_space();
        if (!scan.take('{'))
            return fail();
        scan.skip_space();
        if (!scan.take('}')) {
            for (;;) {
                scan.skip_space();
                std::string_view key;
                if (!scan.string(&key))
                    return fail();
                scan.skip_space();
                if (!scan.take(':'))
                    return fail();
                scan.skip_space();
                if (!on_member(key, scan))
                    return fail();
                scan.skip_space();
                if (scan.take('}'))
                    break;
                if (!scan.take(','))
                    return fail();
            }
        }
        scan.skip_space();
        if (!scan.done())
            return fail();
    } catch (const std::exception &) {
        return fail();
    }
    return 0;
}

// The elements of the array under the scanner, into *spans.
bool array_spans(SpanScanner &scan, std::vector<JsonSpan> *spans) {
    scan.take('[');
    scan.skip_space();
    if (scan.take(']'))
        return true;
    for (;;) {
        scan.skip_space();
        const size_t start = scan.pos();
        if (!scan.value(2))
            return false;
        if (spans)
            spans->push_back(JsonSpan{start, scan.pos() - start});
        scan.skip_space();
        if (scan.take(']'))
            return true;
        if (!scan.take(','))
            return false;
    }
}

}  // namespace

int json_array_member_spans(std::string_view text, std::string_view member, std::vector<JsonSpan> *spans,
                            JsonParseError *error) {
    if (spans)
        spans->clear();
    bool is_array = false;
    const int rc = walk_members(text, error, [&](std::string_view key, SpanScanner &scan) {
        if (key != member)
            return scan.value(1);
        // A later duplicate member wins, as in the parser.
        if (spans)
            spans->clear();
        is_array = scan.at('[');
        return is_array ? array_spans(scan, spans) : scan.value(1);
    });
    if (rc < 0 && spans)
        spans->clear();
    return rc < 0 ? -1 : is_array ? 1 : 0;
}

int json_object_member_span(std::string_view text, std::string_view member, JsonSpan *span,
                            JsonParseError *error) {
    std::optional<JsonSpan> where;
    const int rc = walk_members(text, error, [&](std::string_view key, SpanScanner &scan) {
        const size_t start = scan.pos();
        if (!scan.value(1))
            return false;
        if (key == member)
            where = JsonSpan{start, scan.pos() - start};
        return true;
    });
    if (rc < 0)
        return -1;
    if (where && span)
        *span = *where;
    return where ? 1 : 0;
}

Json json_parse(const char *text) {
    if (!text)
        return Json(Json::value_t::discarded);
    return json_parse(std::string_view(text));
}

std::string json_depth_message(int max_depth) {
    return "JSON nested deeper than " + std::to_string(max_depth) + " levels";
}

std::string json_dump(const Json &value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json json_parse_lenient(std::string_view text, size_t *replaced, JsonParseError *error) {
    if (replaced)
        *replaced = 0;
    JsonParseError why = JSON_PARSE_OK;
    Json doc = json_parse(text, &why);
    if (error)
        *error = why;
    // Replacing bytes cannot make a document shallower.
    if (!doc.is_discarded() || why == JSON_PARSE_TOO_DEEP)
        return doc;
    size_t n = 0;
    std::string clean;
    try {
        clean = utf8_replace_invalid(text, &n);
    } catch (const std::exception &) {
        return doc;
    }
    if (n == 0)
        return doc;
    if (replaced)
        *replaced = n;
    return json_parse(std::string_view(clean), error);
}

Json json_error_result(std::string_view text) {
    Json r = Json::object();
    r["error"] = std::string(text);
    return r;
}

const char *json_str(const Json &obj, const char *key) {
    const std::string *s = json_str_ref(obj, key);
    return s ? s->c_str() : nullptr;
}

const std::string *json_str_ref(const Json &obj, const char *key) {
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return nullptr;
    return &it->get_ref<const std::string &>();
}

bool json_num(const Json &obj, const char *key, long long *out) {
    if (!obj.is_object())
        return false;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return false;
    if (it->is_number_float()) {
        double d = it->get<double>();
        *out = d > 9e18 ? (long long)9e18 : d < -9e18 ? (long long)-9e18 : (long long)d;
    } else if (it->is_number_unsigned()) {
        unsigned long long u = it->get<unsigned long long>();
        *out = u > 9000000000000000000ULL ? 9000000000000000000LL : (long long)u;
    } else {
        *out = it->get<long long>();
    }
    return true;
}

bool json_true(const Json &obj, const char *key) {
    if (!obj.is_object())
        return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const Json *json_array(const Json &obj, const char *key) {
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? &*it : nullptr;
}
