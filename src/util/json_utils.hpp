#pragma once
// Small JSON helpers every tool and renderer needs: the error result of a
// tool, and typed reads of an object's members. A member counts only when it
// has the right JSON type, so a model that sends "7" for a number or 7 for a
// string gets "missing" rather than a thrown exception.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// The tool result {"error": text}; a result is an error exactly when it has a
// string member "error".
Json json_error_result(std::string_view text);

// Every parse and print of the program goes through these two, so that one
// file holds the parser and printer code instead of each module compiling its
// own copy, and no caller can forget the non-throwing forms.

// The deepest nesting of arrays and objects a parsed document may have. The
// parser itself keeps its own stack, but copying, printing or comparing a
// value recurses once per level: a reply of a few kilobytes of "[" would
// overflow the stack there. Real documents stay far below this; the program's
// own records wrap outside values a few levels deeper and must still parse.
inline constexpr int JSON_MAX_DEPTH = 512;

// Why a parse gave a discarded value.
enum JsonParseError : int {
    JSON_PARSE_OK = 0,
    JSON_PARSE_SYNTAX = 1,    // not JSON
    JSON_PARSE_TOO_DEEP = 2,  // nested deeper than the limit asked for
};

// text as JSON, or a discarded value when it is not JSON or nests arrays and
// objects deeper than max_depth levels (never throws; *error, when given,
// says which). Parsing stops at the first level too deep, so a refused
// document costs no more than its first max_depth levels. nullptr is not JSON.
Json json_parse(std::string_view text, JsonParseError *error = nullptr, int max_depth = JSON_MAX_DEPTH);
Json json_parse(const char *text);
// "JSON nested deeper than N levels": the text every refusal for depth shows.
std::string json_depth_message(int max_depth = JSON_MAX_DEPTH);
// value as compact text (indent -1) or indented by indent spaces; bytes that
// are not UTF-8 come out as U+FFFD instead of throwing.
std::string json_dump(const Json &value, int indent = -1);

// Parses text without throwing; when it is refused only because it holds
// bytes that are not UTF-8 (model replies and stored calls do), those are
// replaced with U+FFFD and the text parsed again. A discarded value when it is
// not JSON either way or nests deeper than JSON_MAX_DEPTH; *replaced (may be
// nullptr) counts the replaced bytes, *error (may be nullptr) says why.
Json json_parse_lenient(std::string_view text, size_t *replaced = nullptr, JsonParseError *error = nullptr);

// Where one value lies in a JSON text: bytes [offset, offset + length).
struct JsonSpan {
    size_t offset = 0;
    size_t length = 0;
};

// The elements of the array that is member `member` of the top-level object
// in text, located without building anything: a history that stores a whole
// conversation in one request can then be read from its newest messages
// without parsing the rest. The scan checks only the structure it walks
// (balanced brackets outside strings, string escapes, nothing but whitespace
// after the document, nesting within JSON_MAX_DEPTH); the caller parses the
// elements it keeps. 1 with *spans filled; 0 when the document is an object
// without that member or the member is no array; -1 when the text is not a
// JSON object (*error says why: JSON_PARSE_SYNTAX or JSON_PARSE_TOO_DEEP).
int json_array_member_spans(std::string_view text, std::string_view member, std::vector<JsonSpan> *spans,
                            JsonParseError *error = nullptr);

// Where the value of member `member` of the top-level object in text lies,
// found the same way (the last one when the name repeats): a few numbers can
// be read from a reply of many megabytes without parsing it. 1 with *span
// set; 0 when the object has no such member; -1 when text is not a JSON
// object (*error says why).
int json_object_member_span(std::string_view text, std::string_view member, JsonSpan *span,
                            JsonParseError *error = nullptr);

// The member's text when it is a string, else nullptr (also for a non-object).
const char *json_str(const Json &obj, const char *key);
const std::string *json_str_ref(const Json &obj, const char *key);
// A number member as a whole number clamped to +-9e18 (fractions dropped);
// false when absent or not a number.
bool json_num(const Json &obj, const char *key, long long *out);
// True when the member is the boolean true.
bool json_true(const Json &obj, const char *key);
// The member when it is an array, else nullptr.
const Json *json_array(const Json &obj, const char *key);
