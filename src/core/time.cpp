/*
 * Reads two clocks: wall-clock whole seconds, clamped at zero, and steady-clock milliseconds,
 * whose zero point is arbitrary, so only their differences mean anything.
 */
#include "core/time.h"

#include <chrono>

namespace vaxo {

int64_t now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : seconds;
}

int64_t monotonic_ms() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace vaxo
