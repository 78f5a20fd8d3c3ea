#pragma once
#include <cstdint>

namespace vaxo {

// Wall-clock time as whole Unix seconds; 0 when the clock reads earlier than 1970.
int64_t now();

// Monotonic milliseconds, for measuring waits.
int64_t monotonic_ms();

}  // namespace vaxo
