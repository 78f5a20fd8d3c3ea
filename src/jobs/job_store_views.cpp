// The reads the host's backends answer with: the event log and a job with its artifact.
#include "jobs/job_store.h"

namespace vaxo {

Result<std::vector<StoredJobEvent>> select_job_events_since(Database &db, int64_t after,
                                                            const std::vector<std::string> &topics, int64_t limit,
                                                            int64_t max_bytes) {
    // An event's output texts are never shown to an agent: they stay in the store (a stored
    // text that is no JSON comes back as it is, and fails its reader's decoding).
    std::string sql = "SELECT event_sequence,topic,iif(json_valid(payload_json),"
                      "json_remove(payload_json,'$.stdout','$.stderr'),payload_json),"
                      "length(CAST(payload_json AS BLOB)) FROM job_events WHERE event_sequence > ?1";
    if (!topics.empty()) {
        sql += " AND topic IN (";
        // Topic placeholders start at ?2 after the ?1 of `after`. Topics {a,b} give "?2,?3", and
        // the limit then takes ?4.
        for (size_t i = 0; i < topics.size(); ++i)
            sql += (i ? ",?" : "?") + std::to_string(i + 2);
        sql += ")";
    }
    sql += " ORDER BY event_sequence ASC LIMIT ?" + std::to_string(topics.size() + 2);

    auto stmt = TRY(db.prepare(sql));
    // A negative `after` becomes 0, which reads every event, since stored sequence numbers are
    // positive.
    TRY(stmt.bind(1, after < 0 ? int64_t(0) : after));
    for (size_t i = 0; i < topics.size(); ++i)
        TRY(stmt.bind(static_cast<int>(i + 2), topics[i]));
    TRY(stmt.bind(static_cast<int>(topics.size() + 2), limit));
    std::vector<StoredJobEvent> events;
    int64_t read_bytes = 0;
    // The budget is checked before each step, so the first event is always read and the last may
    // pass it. With max_bytes 1000 and events of 800, 600 and 300 bytes, two are returned (1400
    // bytes).
    while (read_bytes < max_bytes && TRY(stmt.step())) {
        read_bytes += TRY(stmt.column_int64(3));
        StoredJobEvent event;
        event.sequence = TRY(stmt.column_int64(0));
        event.topic = TRY(stmt.column_text(1));
        event.payload_text = TRY(stmt.column_text(2));
        events.push_back(std::move(event));
    }
    return events;
}

Result<std::optional<JobArtifactRow>> select_job_artifact(Database &db, const std::string &job_id) {
    // The LEFT JOIN returns a job with no ready artifact too, with null artifact columns. ORDER BY
    // with LIMIT 1 picks its newest ready artifact.
    auto stmt = TRY(db.prepare(
        "SELECT j.job_id,j.status,j.dst_format,j.input,j.output,a.artifact_id,a.kind,a.size_bytes,a.sha256,"
        "a.previewable,a.state FROM jobs j LEFT JOIN artifacts a ON a.job_id=j.job_id AND a.state='ready' "
        "WHERE j.job_id=?1 ORDER BY a.created_at DESC LIMIT 1"));
    TRY(stmt.bind(1, job_id));
    if (!TRY(stmt.step()))
        return std::optional<JobArtifactRow>();
    JobArtifactRow row;
    row.job_id = TRY(stmt.column_text(0));
    row.status = TRY(stmt.column_text(1));
    // The job's dst_format fills `to`, as in read_snapshot_row.
    row.to = TRY(stmt.column_text(2));
    row.input = TRY(stmt.column_text(3));
    row.output = TRY(stmt.column_text(4));
    // These come from the artifacts side of the join and are null when no ready artifact matched.
    row.artifact_id = TRY(stmt.column_optional_text(5));
    row.kind = TRY(stmt.column_optional_text(6));
    row.size_bytes = TRY(stmt.column_optional_int64(7));
    row.sha256 = TRY(stmt.column_optional_text(8));
    row.previewable = TRY(stmt.column_optional_int64(9));
    row.artifact_state = TRY(stmt.column_optional_text(10));
    return std::optional<JobArtifactRow>(std::move(row));
}

}  // namespace vaxo
