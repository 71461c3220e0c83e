// Sleep: waits a whole number of seconds for the model (typically between
// checks on a sub-agent), and gives way at once when the user interrupts.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "tools/tool_handlers.hpp"

namespace {

Json sleep_error(const char *text) {
    Json r = Json::object();
    r["error"] = text;
    return r;
}

} // namespace

Json tool_sleep(const Json &args, ConversationState *state) {
    auto it = args.is_object() ? args.find("duration") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_number())
        return sleep_error("Missing or invalid 'duration' parameter (must be number of seconds)");
    double requested = it->get<double>();
    // Whole seconds only; a negative or absurd value must not turn into a
    // wait that never ends or an overflowing conversion.
    long seconds = 0;
    if (std::isfinite(requested) && requested > 0)
        seconds = requested >= 1e9 ? 1000000000L : (long)std::floor(requested);

    // Polled ten times a second so that an interrupt is seen promptly; the
    // thread is never cancelled from outside.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (seconds > 0) {
        if (state && state->interrupt_requested.load())
            return sleep_error("Operation interrupted by user");
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                  std::chrono::milliseconds(100)));
    }
    Json r = Json::object();
    r["status"] = "success";
    r["duration"] = seconds;
    return r;
}
