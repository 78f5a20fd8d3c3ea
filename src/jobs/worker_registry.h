#pragma once
// What the job service and its workers share about the runs in progress: each job's cancel flag,
// the engine process each worker runs, both by job id, and whether a new job's row was written.
#include <atomic>
#include <future>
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

// Whether the job's row is in the store: true for a job that was there before its worker started,
// told later for a new job, whose worker starts while its row is being written.
using RowWritten = std::shared_future<bool>;

// Waits for the answer. A promise dropped unanswered (the write threw) counts as not written.
inline bool row_was_written(const RowWritten &row) {
    try {
        return row.get();
    } catch (const std::future_error &) {
        return false;
    }
}

inline RowWritten row_already_written() {
    std::promise<bool> written;
    written.set_value(true);
    return written.get_future().share();
}

}  // namespace vaxo
