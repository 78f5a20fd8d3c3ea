/*
 * Adapts the job service to the agent runtime's JobBackend interface: each call forwards to the
 * service and turns its snapshots, artifact rows and stored events into Json. Service failures
 * pass through TRY unchanged; only failures to read a conversion request or to decode an event
 * payload get a context prefix.
 */
#include "shell/job_backend_impl.h"

namespace vaxo {

namespace {

// What one read of the event log loads at most, counted in stored event bytes (one event is read
// whatever its size, so the log always moves on).
constexpr int64_t kEventReadBytes = 1 << 20;

class JobServiceBackend final : public JobBackend {
public:
    explicit JobServiceBackend(std::shared_ptr<JobService> service) : m_service(std::move(service)) {}

    // An unreadable request fails before anything is inserted; on success the inserted job's
    // snapshot is answered.
    Result<Json> submit(const Json &params) override {
        auto request = read_conversion_request(params);
        if (request.is_error())
            return in_context("invalid conversion request: ", request.failure());
        auto job = TRY(m_service->insert(request.value()));
        return snapshot_to_json(job);
    }

    // An unknown job is an empty optional, not an error.
    Result<std::optional<Json>> get(const std::string &job_id) override {
        return to_value(TRY(m_service->get(job_id)));
    }

    Result<std::vector<Json>> list(int64_t limit) override {
        std::vector<Json> values;
        for (const auto &job : TRY(m_service->list(limit)))
            values.push_back(snapshot_to_json(job));
        return values;
    }

    Result<bool> cancel(const std::string &job_id) override { return m_service->cancel(job_id); }

    Result<std::optional<Json>> retry(const std::string &job_id) override {
        return to_value(TRY(m_service->retry(job_id)));
    }

    Result<std::optional<Json>> artifact_info(const std::string &job_id) override {
        auto row = TRY(m_service->artifact_info(job_id));
        if (!row)
            return std::optional<Json>();
        return std::optional<Json>(describe_artifact(*row));
    }

    // The limit is clamped to 1..200, so 0 becomes 1 and 500 becomes 200. One undecodable payload
    // fails the whole read. The whole payload stays under "job".
    Result<std::vector<Json>> events_since(int64_t sequence, const std::vector<std::string> &topics,
                                           int64_t limit) override {
        int64_t clamped = limit < 1 ? 1 : (limit > 200 ? 200 : limit);
        std::vector<Json> events;
        for (auto &stored : TRY(m_service->events_since(sequence, topics, clamped, kEventReadBytes))) {
            auto payload = parse_json(stored.payload_text);
            if (payload.is_error())
                return in_context("decode job event: ", payload.failure());
            Json event;
            event["sequence"] = stored.sequence;
            event["topic"] = stored.topic;
            // find is called only on an object; for any other payload the end iterator stands in,
            // so job_id becomes null.
            auto id = payload->is_object() ? payload->find("job_id") : payload->end();
            event["job_id"] = (payload->is_object() && id != payload->end()) ? *id : Json(nullptr);
            event["job"] = payload.release_value();
            events.push_back(std::move(event));
        }
        return events;
    }

private:
    static std::optional<Json> to_value(const std::optional<JobSnapshot> &job) {
        if (!job)
            return std::nullopt;
        return snapshot_to_json(*job);
    }

    // Absent optional columns become JSON null rather than being left out, so every answer has the
    // same keys; previewable is stored as an integer and any nonzero value reads as true.
    static Json describe_artifact(const JobArtifactRow &row) {
        auto optional_text = [](const std::optional<std::string> &v) { return v ? Json(*v) : Json(nullptr); };
        Json out;
        out["job_id"] = row.job_id;
        out["status"] = row.status;
        out["to"] = row.to;
        out["input"] = row.input;
        out["output"] = row.output;
        out["artifact_id"] = optional_text(row.artifact_id);
        out["kind"] = optional_text(row.kind);
        out["size_bytes"] = row.size_bytes ? Json(*row.size_bytes) : Json(nullptr);
        out["sha256"] = optional_text(row.sha256);
        out["previewable"] = row.previewable ? Json(*row.previewable != 0) : Json(nullptr);
        out["artifact_state"] = optional_text(row.artifact_state);
        return out;
    }

    std::shared_ptr<JobService> m_service;
};

}  // namespace

// The returned backend shares ownership of the service.
std::shared_ptr<JobBackend> make_job_backend(std::shared_ptr<JobService> service) {
    return std::make_shared<JobServiceBackend>(std::move(service));
}

}  // namespace vaxo
