#pragma once
// A limit on what a child process may read: beneath the directories given, and the system's own
// files (programs, libraries and their data, configuration, device nodes a program may need, its
// own /proc entry, not that of a process it starts), nothing else, through Landlock. The limit
// holds for the processes it starts too. A link inside a readable directory that leads
// elsewhere leads to nothing readable. Writing is not limited, but a file is moved to another
// directory only inside a working directory. The child puts the limit on itself before it runs
// its program (SpawnOptions::read_limit).
#include <optional>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace vaxo {

// The limit as a ruleset descriptor, allowing reads beneath each of `readable` and `working`
// (directory descriptors, O_PATH will do), and moves of files between directories beneath one of
// `working`; none where the kernel offers no Landlock that can allow those moves.
Result<std::optional<UniqueFd>> make_read_limit(const std::vector<int> &readable, const std::vector<int> &working);

// The child's side, between its start and exec: adds its own /proc entry to `ruleset` and puts the
// limit on itself. System calls only (it runs in the host's memory); -1 with errno on failure.
int apply_read_limit_in_child(int ruleset);

}  // namespace vaxo
