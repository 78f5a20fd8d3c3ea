/*
 * Builds the agent interface's identifiers from a caller-supplied random source mixed with a
 * shared atomic counter, and hashes a value's compact JSON text into a digest; both print 64-bit
 * values through one hex formatter.
 */
#include "agent_api/methods/agent_ids.h"

#include <atomic>
#include <cstdio>

#include "core/time.h"

namespace vaxo {

namespace {

std::atomic<uint64_t> g_opaque_counter{1};

std::string hex16(uint64_t value) {
    // Sixteen digits plus the terminating null; the zero padding keeps every value, 0 included, at
    // exactly 16 digits.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

int64_t unix_now() { return now(); }

Result<std::string> opaque_id(std::string_view prefix, const RandomFill &fill) {
    uint8_t bytes[8] = {};
    TRY(fill(bytes, sizeof bytes));
    uint64_t random = 0;
    for (uint8_t byte : bytes)
        random = (random << 8) | byte;
    uint64_t counter = g_opaque_counter.fetch_add(1);
    return std::string(prefix) + "-" + std::to_string(unix_now()) + "-" + hex16(random ^ counter);
}

std::string digest(const Json &value) {
    constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    uint64_t hash = kOffsetBasis;
    for (char c : dump_compact(value)) {
        hash ^= static_cast<uint8_t>(c);
        hash *= kPrime;
    }
    return hex16(hash);
}

}  // namespace vaxo
