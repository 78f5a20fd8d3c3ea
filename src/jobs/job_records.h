#pragma once
// What the job service's typed reads answer beside snapshots: stored events and a job's artifact.
#include <cstdint>
#include <optional>
#include <string>

namespace vaxo {

struct StoredJobEvent {
    int64_t sequence = 0;
    std::string topic;
    std::string payload_text;  // without the output texts when it is JSON
};

// A job with its newest ready artifact, when it has one.
struct JobArtifactRow {
    std::string job_id;
    std::string status;
    std::string to;
    std::string input;
    std::string output;
    std::optional<std::string> artifact_id;
    std::optional<std::string> kind;
    std::optional<int64_t> size_bytes;
    std::optional<std::string> sha256;
    std::optional<int64_t> previewable;
    std::optional<std::string> artifact_state;
};

}  // namespace vaxo
