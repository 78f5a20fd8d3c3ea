#pragma once
// Private artifacts: one row per job in `artifacts`, one row per file in `artifact_members`,
// seven days of retention, and the start-up clean-ups.
#include <array>
#include <cstdint>
#include <functional>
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
// Writes the artifact's row (as the given attempt's) and members; the caller runs it inside its
// transaction.
Status write_artifact_rows(Database &db, const PreparedArtifact &artifact, int64_t attempt_id);

// Creates the artifact tables when they are not there (at every open of the store).
Status create_artifact_tables(Database &db);

// Every artifact's private_uri; "scan failed: …" when the statement cannot be prepared, "read
// failed: …" when its first row cannot be read. A later row that fails ends the list.
Result<std::vector<std::string>> artifact_private_uris(Database &db);

// An artifact whose retention has ended.
struct ExpiredArtifact {
    std::string artifact_id, private_uri, job_id;
};
// The artifacts whose retention ended before reference_now (never fails: a read that fails is
// reported on the standard error stream and ends the list, a row that cannot be read is skipped).
std::vector<ExpiredArtifact> expired_artifacts(Database &db, int64_t reference_now);
// Drops the artifact's row (its members go with it).
Status drop_artifact_row(Database &db, const std::string &artifact_id);

// Ages are judged against reference_now, a wall time the caller has reason to trust (see
// RetentionSweep): the attempt directories older than seven days at it that no artifact refers
// to. The attempts of a job that may still run (job_may_run, asked with the job folder's name)
// are never among them. Nothing is removed here. (Expired artifacts are dropped by the job store.)
std::vector<std::string> abandoned_attempts(Database &db, const std::string &jobs_dir, int64_t reference_now,
                                            const std::function<bool(const std::string &job_id)> &job_may_run);

}  // namespace vaxo
