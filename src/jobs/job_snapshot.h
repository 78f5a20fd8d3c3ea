#pragma once
// One job as read from the jobs table; every answer about a job is a snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"

namespace vaxo {

struct JobSnapshot {
    std::string job_id;
    std::string input;
    std::string output;  // staged output path once ready; never written out
    std::string to;
    std::optional<std::string> format;
    bool overwrite = false;
    std::string status;
    double progress = 0;
    std::string message;
    int64_t attempts = 0;
    std::string stdout_text;
    std::string stderr_text;
    int64_t created_at = 0;
    std::optional<int64_t> started_at;
    std::optional<int64_t> finished_at;
};

// The SELECT column list every snapshot reader uses, in the reading order.
inline constexpr std::string_view kSnapshotColumns =
    "job_id,input,output,dst_format,src_format,overwrite,status,progress,message,attempts,stdout,stderr,created_at,"
    "started_at,finished_at";

// Reads the current row of a statement that selected kSnapshotColumns first.
Result<JobSnapshot> read_snapshot_row(const Statement &row);

// Compact JSON with the fourteen keys in their fixed order (job_id ... finished_at).
std::string snapshot_to_compact_json(const JobSnapshot &snapshot);
// The same members as a JSON value (keys sorted, like every JSON value of the host).
Json snapshot_to_json(const JobSnapshot &snapshot);

// "ready", or the legacy "succeeded".
bool is_successful_status(std::string_view status);

}  // namespace vaxo
