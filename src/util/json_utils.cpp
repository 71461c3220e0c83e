#include "util/json_utils.hpp"

#include <exception>

#include "util/output_utils.hpp"

Json json_parse(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

Json json_parse(const char *text) {
    if (!text)
        return Json(Json::value_t::discarded);
    return json_parse(std::string_view(text));
}

std::string json_dump(const Json &value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json json_parse_lenient(std::string_view text, size_t *replaced) {
    if (replaced)
        *replaced = 0;
    Json doc = json_parse(text);
    if (!doc.is_discarded())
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
    return json_parse(std::string_view(clean));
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
