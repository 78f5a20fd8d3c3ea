/*
 * Answers the agent's job requests by pairing the session's ownership records with the JobBackend.
 * get, retry and cancel first confirm through owned_job that the session owns the job, then call
 * the backend and redact what comes back. list pages through the session's ownership rows by a
 * numeric cursor, then fetches each job from the backend. Backend failures become retryable
 * engine_unavailable errors with a per-method key.
 */
#include "agent_api/methods/job_methods.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"

namespace vaxo {

namespace {

// Used when limit is absent or is not read as an integer.
constexpr int64_t kDefaultPageSize = 50;
// A given limit is clamped into 1..100; for example, 0 becomes 1 and 500 becomes 100.
constexpr int64_t kMaxPageSize = 100;

AgentMethodError job_not_found() { return AgentMethodError::make("job_not_found", "agent.job.not_found", false); }
AgentMethodError backend_failed(const char *key) { return AgentMethodError::make("engine_unavailable", key, true); }

// The backend, once the session is known to own the request's job (another session's job, or
// none, answers job_not_found). No lock is held when this returns.
AgentResult<std::pair<std::shared_ptr<JobBackend>, std::string>> owned_job(AgentRuntime &runtime, const Json &params,
                                                                           const std::string &session_id) {
    // The backend is checked before ownership, so a missing backend is reported even for a job the
    // session does not own.
    auto backend = TRY(backend_required(runtime));
    std::string job_id = job_id_param(params);
    if (!TRY(owns_job(runtime, session_id, job_id)))
        return job_not_found();
    return std::pair{std::move(backend), std::move(job_id)};
}

// Null when params is not an object or lacks the member.
const Json *member(const Json &params, const char *key) {
    if (!params.is_object())
        return nullptr;
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

int64_t page_size(const Json &params) {
    const Json *limit = member(params, "limit");
    std::optional<int64_t> given = limit ? json_as_i64(*limit) : std::nullopt;
    if (!given)
        return kDefaultPageSize;
    return std::clamp<int64_t>(*given, 1, kMaxPageSize);
}

// A decimal signed 64-bit text, whole: an optional sign, then digits only.
std::optional<int64_t> page_cursor(const Json &params) {
    const Json *cursor = member(params, "cursor");
    if (!cursor || !cursor->is_string())
        return std::nullopt;
    const std::string &text = cursor->get_ref<const std::string &>();
    std::string_view digits = text;
    bool negative = false;
    // For example, "-42" gives -42 and "+7" gives 7, while "", "-", "1.5" and "12a" give no
    // cursor.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    // Parsed with the sign in place, so the smallest value fits.
    std::string signed_text = (negative ? "-" : "") + std::string(digits);
    int64_t value = 0;
    // from_chars still refuses an out-of-range value such as "9223372036854775808", so that cursor
    // counts as absent.
    auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (error != std::errc() || end != signed_text.data() + signed_text.size())
        return std::nullopt;
    return value;
}

// The session's rows below the cursor, newest first, at most `count`.
AgentResult<std::vector<OwnedJob>> owned_rows(AgentRuntime &runtime, const std::string &session_id,
                                              std::optional<int64_t> cursor, int64_t count) {
    // A records failure is reported as db_error.
    auto rows = runtime.records().owned_jobs(session_id, cursor, count);
    if (rows.is_error())
        return db_error();
    return rows.release_value();
}

}  // namespace

AgentResult<JsonRpcResponse> job_get(AgentRuntime &runtime, const JsonRpcRequest &request,
                                     const std::string &session_id, int64_t) {
    auto [backend, job_id] = TRY(owned_job(runtime, request.params, session_id));
    auto job = backend->get(job_id);
    if (job.is_error())
        return backend_failed("agent.job.get_failed");
    // The session owns the id, but the backend no longer knows the job.
    if (!job.value())
        return job_not_found();
    return JsonRpcResponse::make(request.id, redact_job(std::move(*job.value())));
}

AgentResult<JsonRpcResponse> job_retry(AgentRuntime &runtime, const JsonRpcRequest &request,
                                       const std::string &session_id, int64_t) {
    auto [backend, job_id] = TRY(owned_job(runtime, request.params, session_id));
    auto job = backend->retry(job_id);
    if (job.is_error())
        return backend_failed("agent.job.retry_failed");
    if (!job.value())
        return job_not_found();
    return JsonRpcResponse::make(request.id, redact_job(std::move(*job.value())));
}

AgentResult<JsonRpcResponse> job_cancel(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t) {
    auto [backend, job_id] = TRY(owned_job(runtime, request.params, session_id));
    auto cancelled = backend->cancel(job_id);
    if (cancelled.is_error())
        return backend_failed("agent.job.cancel_failed");
    // False means the job's state does not allow cancelling. The answer says "cancelling", since
    // the cancel has only been asked for.
    if (!cancelled.value())
        return AgentMethodError::make("job_state_conflict", "agent.job.cannot_cancel", false);
    return JsonRpcResponse::make(request.id, Json{{"job_id", job_id}, {"status", "cancelling"}});
}

AgentResult<JsonRpcResponse> job_list(AgentRuntime &runtime, const JsonRpcRequest &request,
                                      const std::string &session_id, int64_t) {
    auto backend = TRY(backend_required(runtime));
    int64_t size = page_size(request.params);
    // One row more than the page is fetched, to learn without a second query whether another page
    // follows.
    std::vector<OwnedJob> rows = TRY(owned_rows(runtime, session_id, page_cursor(request.params), size + 1));

    Json next_cursor = nullptr;
    // For example, with limit 2 and three rows back, the third is dropped and next_cursor becomes
    // the second row's number as a string. With two or fewer rows, next_cursor stays null.
    if (static_cast<int64_t>(rows.size()) > size) {
        rows.resize(static_cast<size_t>(size));
        next_cursor = std::to_string(rows.back().row);
    }
    // The rows' read has ended: each job is read from the backend.
    Json items = Json::array();
    for (const OwnedJob &row : rows) {
        auto job = backend->get(row.job_id);
        if (job.is_error())
            return backend_failed("agent.job.list_failed");
        // A job the backend no longer has is skipped, so a page can hold fewer items than its size
        // while next_cursor still points onward.
        if (job.value())
            items.push_back(redact_job(std::move(*job.value())));
    }
    return JsonRpcResponse::make(request.id, Json{{"items", std::move(items)}, {"next_cursor", std::move(next_cursor)}});
}

}  // namespace vaxo
