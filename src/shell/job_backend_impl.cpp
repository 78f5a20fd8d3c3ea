#include "shell/job_backend_impl.h"

namespace vaxo {

namespace {

// What one read of the event log loads at most, counted in stored event bytes (one event is read
// whatever its size, so the log always moves on).
constexpr int64_t kEventReadBytes = 1 << 20;

class JobServiceBackend final : public JobBackend {
public:
    explicit JobServiceBackend(std::shared_ptr<JobService> service) : m_service(std::move(service)) {}

    Result<Json> submit(const Json &params) override {
        auto request = read_conversion_request(params);
        if (request.is_error())
            return make_error("invalid conversion request: " + request.error());
        auto job = TRY(m_service->insert(request.value()));
        return snapshot_to_json(job);
    }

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
        return m_service->with_reader([&](Database &db) -> Result<std::optional<Json>> {
            auto described = describe_artifact(db, job_id);
            if (described.is_error())
                return make_error("read artifact metadata: " + described.error());
            return described.release_value();
        });
    }

    Result<std::vector<Json>> events_since(int64_t sequence, const std::vector<std::string> &topics,
                                           int64_t limit) override {
        // An event's output texts are never shown to an agent: they stay in the store (a stored
        // text that is no JSON comes back as it is, and fails its decoding below).
        std::string sql = "SELECT event_sequence,topic,iif(json_valid(payload_json),"
                          "json_remove(payload_json,'$.stdout','$.stderr'),payload_json),"
                          "length(CAST(payload_json AS BLOB)) FROM job_events WHERE event_sequence > ?1";
        if (!topics.empty()) {
            sql += " AND topic IN (";
            for (size_t i = 0; i < topics.size(); ++i)
                sql += (i ? ",?" : "?") + std::to_string(i + 2);
            sql += ")";
        }
        sql += " ORDER BY event_sequence ASC LIMIT ?" + std::to_string(topics.size() + 2);
        int64_t clamped = limit < 1 ? 1 : (limit > 200 ? 200 : limit);

        return m_service->with_reader([&](Database &db) -> Result<std::vector<Json>> {
            auto stmt = TRY(db.prepare(sql));
            TRY(stmt.bind(1, sequence < 0 ? int64_t(0) : sequence));
            for (size_t i = 0; i < topics.size(); ++i)
                TRY(stmt.bind(static_cast<int>(i + 2), topics[i]));
            TRY(stmt.bind(static_cast<int>(topics.size() + 2), clamped));
            std::vector<Json> events;
            int64_t read_bytes = 0;
            while (read_bytes < kEventReadBytes && TRY(stmt.step())) {
                read_bytes += TRY(stmt.column_int64(3));
                int64_t number = TRY(stmt.column_int64(0));
                std::string topic = TRY(stmt.column_text(1));
                std::string payload_text = TRY(stmt.column_text(2));
                auto payload = parse_json(payload_text);
                if (payload.is_error())
                    return make_error("decode job event: " + payload.error());
                Json event;
                event["sequence"] = number;
                event["topic"] = topic;
                auto id = payload->is_object() ? payload->find("job_id") : payload->end();
                event["job_id"] = (payload->is_object() && id != payload->end()) ? *id : Json(nullptr);
                event["job"] = payload.release_value();
                events.push_back(std::move(event));
            }
            return events;
        });
    }

private:
    static std::optional<Json> to_value(const std::optional<JobSnapshot> &job) {
        if (!job)
            return std::nullopt;
        return snapshot_to_json(*job);
    }

    static Result<std::optional<Json>> describe_artifact(Database &db, const std::string &job_id) {
        auto stmt = TRY(db.prepare(
            "SELECT j.job_id,j.status,j.dst_format,j.input,j.output,a.artifact_id,a.kind,a.size_bytes,a.sha256,"
            "a.previewable,a.state\n                   FROM jobs j LEFT JOIN artifacts a ON a.job_id=j.job_id AND "
            "a.state='ready'\n                  WHERE j.job_id=?1 ORDER BY a.created_at DESC LIMIT 1"));
        TRY(stmt.bind(1, job_id));
        if (!TRY(stmt.step()))
            return std::optional<Json>();
        auto optional_text = [&](int i) -> Result<Json> {
            auto v = TRY(stmt.column_optional_text(i));
            return v ? Json(*v) : Json(nullptr);
        };
        Json out;
        out["job_id"] = TRY(stmt.column_text(0));
        out["status"] = TRY(stmt.column_text(1));
        out["to"] = TRY(stmt.column_text(2));
        out["input"] = TRY(stmt.column_text(3));
        out["output"] = TRY(stmt.column_text(4));
        out["artifact_id"] = TRY(optional_text(5));
        out["kind"] = TRY(optional_text(6));
        auto size = TRY(stmt.column_optional_int64(7));
        out["size_bytes"] = size ? Json(*size) : Json(nullptr);
        out["sha256"] = TRY(optional_text(8));
        auto previewable = TRY(stmt.column_optional_int64(9));
        out["previewable"] = previewable ? Json(*previewable != 0) : Json(nullptr);
        out["artifact_state"] = TRY(optional_text(10));
        return std::optional<Json>(std::move(out));
    }

    std::shared_ptr<JobService> m_service;
};

}  // namespace

std::shared_ptr<JobBackend> make_job_backend(std::shared_ptr<JobService> service) {
    return std::make_shared<JobServiceBackend>(std::move(service));
}

}  // namespace vaxo
