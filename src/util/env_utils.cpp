#include "util/env_utils.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>

#include "util/logger.hpp"

namespace {

std::mutex g_warned_mutex;
std::set<std::string> g_warned_names;  // guarded by g_warned_mutex

// True the first time a name is seen, so a value read in a loop (retry
// counts, time-outs) is reported to the user once, not on every read.
bool first_warning_for(const char *name) {
    std::lock_guard<std::mutex> lock(g_warned_mutex);
    return g_warned_names.insert(name).second;
}

}  // namespace

int env_is_truthy(const char *value) {
    if (!value)
        return 0;
    if (value[0] == '1' && value[1] == '\0')
        return 1;
    return (strcasecmp(value, "true") == 0 || strcasecmp(value, "yes") == 0) ? 1 : 0;
}

int get_env_int_retry(const char *name, int default_value) {
    if (!name)
        return default_value;
    const char *value = std::getenv(name);
    if (!value || !*value)
        return default_value;

    errno = 0;
    char *end = nullptr;
    long long parsed = std::strtoll(value, &end, 10);
    bool valid = errno == 0 && end != value && *end == '\0' && parsed >= 0 && parsed <= INT_MAX;
    if (valid)
        return static_cast<int>(parsed);

    LOG_WARN("Invalid value for %s: '%s', using default %d", name, value, default_value);
    // The log may not be open yet, and a user who set a bad value should learn
    // why it had no effect.
    if (first_warning_for(name))
        std::fprintf(stderr, "vornix: Invalid value for %s: '%s', using default %d\n", name, value,
                     default_value);
    return default_value;
}

const char *env_nonempty(const char *name) {
    const char *v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}
