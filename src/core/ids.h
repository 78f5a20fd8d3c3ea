#pragma once
// Identifiers drawn from one process-wide counter ("job-<secs>-<n>", "export-<secs>-<n>") and
// opaque random tokens.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vaxo {

// Fills `out` from the kernel's secure random source; fails instead of leaving zeros.
Status secure_random_bytes(uint8_t *out, size_t length);
Result<std::vector<uint8_t>> secure_random_bytes(size_t length);

// The next value of the process-wide id counter (seeded once from the random source, odd start).
uint64_t next_id_counter();

// word + "-" + Unix seconds + "-" + counter.
std::string new_prefixed_id(std::string_view word);
std::string new_job_id();
std::string new_export_id();

}  // namespace vaxo
