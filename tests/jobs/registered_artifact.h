#pragma once
// An artifact registered as a job's worker registers it: measured and digested, then its rows
// written in one transaction, as the given job's current run.
#include <cstdint>
#include <string>

#include "artifacts/artifact_store.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/job_store.h"

namespace vaxo {

inline Result<std::string> register_artifact(Database &db, const std::string &job_id, const std::string &format,
                                             const std::string &staged_path, uint64_t size_bytes, bool previewable) {
    auto artifact = TRY(prepare_artifact(job_id, format, staged_path, size_bytes, previewable));
    TRY(db.in_transaction([&] { return write_job_artifact_rows(db, artifact); }));
    return artifact.artifact_id;
}

}  // namespace vaxo
