/*
 * Serializes conversion and manifest results, and runs both operations synchronously.
 * run_conversion_blocking queues a job through JobService and polls its snapshot until the status
 * is terminal or a limit passes. engine_manifest_blocking runs the engine once, with a time limit,
 * and captures its stdout.
 */
#include "jobs/blocking_runs.h"

#include <chrono>
#include <thread>

#include "core/process.h"
#include "core/time.h"
#include "core/utf8.h"

namespace vaxo {

namespace {
// A job seen as queued for over 2 minutes fails the wait. No wait lasts past 24 hours in all. The
// status is read again every 100 ms.
constexpr int64_t kQueuedLimitMs = 120'000;
constexpr int64_t kOverallLimitMs = 86'400'000;
constexpr auto kReadInterval = std::chrono::milliseconds(100);
}  // namespace

// OrderedJson keeps insertion order, so keys come out as job_id, success, stdout, stderr.
std::string conversion_result_to_json(const ConversionResult &result) {
    OrderedJson out;
    out["job_id"] = result.job_id;
    out["success"] = result.success;
    out["stdout"] = result.stdout_text;
    out["stderr"] = result.stderr_text;
    return dump_compact(out);
}

std::string engine_manifest_to_json(const EngineManifest &manifest) {
    OrderedJson out;
    out["available"] = manifest.available;
    out["output"] = manifest.output;
    return dump_compact(out);
}

ConversionResult run_conversion_blocking(JobService &service, const ConversionRequest &request) {
    auto queued = service.insert(request);
    if (queued.is_error())
        return {"local", false, "", queued.error()};
    const std::string job_id = queued->job_id;
    const int64_t started = monotonic_ms();
    int64_t queued_since = started;

    while (true) {
        auto read = service.get(job_id);
        if (read.is_error())
            return {job_id, false, "", read.error()};
        if (!read.value())
            return {job_id, false, "", "queued job disappeared before completion"};
        const JobSnapshot &job = *read.value();
        const std::string &status = job.status;
        // These statuses end the wait. Whether the result counts as a success is left to
        // is_successful_status.
        if (status == "ready" || status == "succeeded" || status == "failed" || status == "cancelled" ||
            status == "interrupted")
            return {job_id, is_successful_status(status), job.stdout_text, job.stderr_text};
        int64_t now_ms = monotonic_ms();
        // The queued timer restarts whenever the job is seen in any other state. A job that goes
        // back to queued therefore gets a fresh 120 s, counted from the last time it was seen out
        // of queue.
        if (status == "queued") {
            if (now_ms - queued_since > kQueuedLimitMs)
                return {job_id, false, "", "conversion worker did not start; the job was left queued"};
        } else {
            queued_since = now_ms;
        }
        if (now_ms - started > kOverallLimitMs)
            return {job_id, false, "", "conversion exceeded the blocking wait ceiling"};
        std::this_thread::sleep_for(kReadInterval);
    }
}

EngineManifest engine_manifest_blocking(const std::string &engine_path, int time_limit_ms) {
    auto run = run_and_capture(engine_path, {"info", "--engine-manifest"}, time_limit_ms);
    if (run.is_error())
        return {false, run.error()};
    if (run->timed_out)
        return {false, "engine manifest timed out after " + std::to_string(time_limit_ms / 1000) + " seconds"};
    // The manifest is available only when the engine exits successfully. Its stdout is made valid
    // UTF-8 either way.
    return {run->status.success(), lossy_utf8(run->stdout_text)};
}

}  // namespace vaxo
