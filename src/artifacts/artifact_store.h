#pragma once
// Private artifacts: one row per job in `artifacts`, one row per file in `artifact_members`,
// seven days of retention, and the start-up clean-ups.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "artifacts/file_digests.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

inline constexpr int64_t kArtifactRetentionSeconds = 604800;

struct ArtifactMember {
    std::string relative_path;
    std::string sha256;
    uint64_t size_bytes = 0;
};

// The staged path itself when it is a directory, else its containing directory.
std::string artifact_root(const std::string &staged_path);
Result<std::vector<ArtifactMember>> artifact_members(const std::string &root, const std::string &staged_path);
std::string artifact_digest(const std::vector<ArtifactMember> &sorted_members);

// An artifact measured and digested, ready to be written (no database work yet).
struct PreparedArtifact {
    std::string artifact_id;
    std::string job_id;
    std::string kind;
    std::string private_uri;
    std::string digest;
    uint64_t size_bytes = 0;
    bool previewable = false;
    std::vector<ArtifactMember> members;
};
Result<PreparedArtifact> prepare_artifact(const std::string &job_id, const std::string &format,
                                          const std::string &staged_path, uint64_t size_bytes, bool previewable);
// Writes the artifact's row and members; the caller runs it inside its transaction.
Status write_artifact_rows(Database &db, const PreparedArtifact &artifact);

// prepare_artifact, then write_artifact_rows in a transaction of its own.
Result<std::string> register_artifact(Database &db, const std::string &job_id, const std::string &format,
                                      const std::string &staged_path, uint64_t size_bytes, bool previewable);

// Ages are judged against reference_now, a wall time the caller has reason to trust (see
// RetentionSweep): attempt directories older than seven days at it. The attempts of a job that
// is queued or running are never removed. (Expired artifacts are dropped by the job store.)
void prune_abandoned_attempts(Database &db, const std::string &jobs_dir, int64_t reference_now);

}  // namespace vaxo
