#pragma once
// Identifiers and digests of the agent interface.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent_api/methods/scope_grants.h"
#include "core/json.h"
#include "core/result.h"

namespace vaxo {

// Whole Unix seconds; 0 before 1970.
int64_t unix_now();

// prefix + "-" + Unix seconds + "-" + 16 lower-case hex digits: 8 random bytes (big-endian)
// XOR the next value of a process-wide counter that starts at 1. Fails when the random source
// fails, instead of drawing identifiers from the counter alone.
Result<std::string> opaque_id(std::string_view prefix, const RandomFill &fill);

// 64-bit FNV-1a of the value's compact text (keys sorted) as 16 lower-case hex digits.
std::string digest(const Json &value);

}  // namespace vaxo
