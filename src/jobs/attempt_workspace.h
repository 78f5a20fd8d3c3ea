#pragma once
// The attempt directory of one run, the staged output path, the engine request and the reading
// of the engine's progress file.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/conversion_request.h"

namespace vaxo {

struct AttemptWorkspace {
    std::string dir;
    // The job's folder was made for this attempt: it holds nothing an earlier run left to clean.
    bool new_job_dir = false;
};

// <jobs_dir>/<job_id>/attempt-<attempts + 1> (1 when the count cannot be read), created.
Result<AttemptWorkspace> attempt_workspace(Database &db, const std::string &jobs_dir, const std::string &job_id);
// The same for a run whose number is known (a new job's first is 1).
Result<AttemptWorkspace> numbered_attempt_workspace(const std::string &jobs_dir, const std::string &job_id,
                                                    int64_t attempt);

// Hands `discard` every subdirectory of the job directory that is neither the attempt directory
// nor tied to an artifact. Entries are judged without following links.
void clean_job_directory(Database &db, const std::string &job_dir, const std::string &attempt_dir,
                         const std::function<void(const std::string &)> &discard);

// Where the engine is told to write its output, by destination format.
std::string staged_output_path(const std::string &attempt_dir, const ConversionRequest &request);

// request.json: pretty, keys sorted at every level.
std::string engine_request_text(const std::string &job_id, const ConversionRequest &request,
                                const std::string &absolute_input, const std::string &staged_path);

struct ProgressLine {
    double percent = 0;
    std::string message;
};
// The newest line of progress.ndjson that parses (only the last 64 KiB are read); none when the
// file cannot be read or holds no such line.
std::optional<ProgressLine> read_progress_file(const std::string &path);

// Reads the progress file beside the staged output: the line to record when its percent or
// message differs from the job row's, none otherwise. An agent's engine's message is told in the
// user's words (`names`) before it is compared.
std::optional<ProgressLine> changed_progress(Database &db, const std::string &job_id, const std::string &staged_path,
                                             const EngineInputNames *names = nullptr);

}  // namespace vaxo
