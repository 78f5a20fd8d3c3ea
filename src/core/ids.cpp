/*
 * Fills buffers from getrandom and builds readable ids from the clock and one atomic counter
 * seeded on first use.
 */
#include "core/ids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/time.h"

namespace vaxo {

Status secure_random_bytes(uint8_t *out, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        // getrandom can return fewer bytes than asked, so the loop keeps filling until `length`
        // bytes arrive.
        ssize_t got = getrandom(out + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return make_error(std::string("secure random source failed: ") + std::strerror(errno));
        }
        filled += static_cast<size_t>(got);
    }
    return {};
}

Result<std::vector<uint8_t>> secure_random_bytes(size_t length) {
    std::vector<uint8_t> bytes(length);
    TRY(secure_random_bytes(bytes.data(), length));
    return bytes;
}

namespace {
std::atomic<uint64_t> g_counter{0};
}

uint64_t next_id_counter() {
    uint64_t expected = 0;
    // Only the thread that swaps 0 for 1 seeds; every other call just increments.
    if (g_counter.compare_exchange_strong(expected, 1)) {
        // The claimer seeds once; when the random source fails the counter simply starts at 1.
        uint8_t seed[4];
        if (secure_random_bytes(seed, sizeof seed).ok()) {
            uint64_t value = (uint64_t(seed[0]) << 24) | (uint64_t(seed[1]) << 16) | (uint64_t(seed[2]) << 8) |
                             uint64_t(seed[3]);
            // Only 32 seed bits are used and the low bit is set: seed bytes 00 00 01 00 give 257.
            g_counter.store(value | 1);
        }
    }
    return g_counter.fetch_add(1);
}

std::string new_prefixed_id(std::string_view word) {
    int64_t seconds = now();
    uint64_t counter = next_id_counter();
    // Word "job" at 100 seconds with counter 257 gives "job-100-257".
    return std::string(word) + "-" + std::to_string(seconds) + "-" + std::to_string(counter);
}

std::string new_job_id() { return new_prefixed_id("job"); }
std::string new_export_id() { return new_prefixed_id("export"); }

}  // namespace vaxo
