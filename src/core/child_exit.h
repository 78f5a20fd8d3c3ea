#pragma once
// Waiting for a child process to end without blocking forever: with a time limit, and/or until
// another descriptor (a stop signal) becomes readable.
#include <optional>

#include "core/process.h"
#include "core/result.h"

namespace vaxo {

// Waits until the child has ended, `timeout_ms` has passed (-1: no limit) or `stop_fd` (-1: none)
// is readable. Answers the exit status once the child has ended (it is then reaped), none when
// it still runs.
Result<std::optional<ExitStatus>> wait_for_child_end(ChildProcess &child, int timeout_ms, int stop_fd = -1);

}  // namespace vaxo
