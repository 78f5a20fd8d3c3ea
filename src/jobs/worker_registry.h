#pragma once
// What the job service and its workers share about the runs in progress: each job's cancel flag
// and the engine process each worker runs, both by job id.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/process.h"

namespace vaxo {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using CancelFlagRegistry = Guarded<std::map<std::string, CancelFlag>>;
using SharedEngineProcess = std::shared_ptr<Guarded<std::optional<ChildProcess>>>;
using ChildRegistry = Guarded<std::map<std::string, SharedEngineProcess>>;

}  // namespace vaxo
