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

Result<std::string> register_artifact(Database &db, const std::string &job_id, const std::string &format,
                                      const std::string &staged_path, uint64_t size_bytes, bool previewable);

void prune_expired_artifacts(Database &db, const std::string &jobs_dir);
void prune_abandoned_attempts(Database &db, const std::string &jobs_dir);

}  // namespace vaxo
