/*
 * Turns one jobs-table row into a JobSnapshot and renders a snapshot as JSON in two forms.
 * read_snapshot_row reads columns by position, so it must follow the order of kSnapshotColumns
 * exactly. Both JSON forms go through the one template fill, so the compact event payload and the
 * JSON value carry the same keys. Only the container differs: the ordered one keeps fill's
 * assignment order.
 */
#include "jobs/job_snapshot.h"

namespace vaxo {

Result<JobSnapshot> read_snapshot_row(const Statement &row) {
    JobSnapshot s;
    s.job_id = TRY(row.column_text(0));
    s.input = TRY(row.column_text(1));
    s.output = TRY(row.column_text(2));
    // Column 3 is dst_format, the target, and column 4 is src_format, which may be NULL.
    s.to = TRY(row.column_text(3));
    s.format = TRY(row.column_optional_text(4));
    // overwrite is stored as an integer: any nonzero value reads as true.
    s.overwrite = TRY(row.column_int64(5)) != 0;
    s.status = TRY(row.column_text(6));
    s.progress = TRY(row.column_double(7));
    s.message = TRY(row.column_text(8));
    s.attempts = TRY(row.column_int64(9));
    s.stdout_text = TRY(row.column_text(10));
    s.stderr_text = TRY(row.column_text(11));
    s.created_at = TRY(row.column_int64(12));
    s.started_at = TRY(row.column_optional_int64(13));
    s.finished_at = TRY(row.column_optional_int64(14));
    return s;
}

namespace {
template <typename J, typename T>
J or_null(const std::optional<T> &value) {
    // An empty optional becomes JSON null, so the key is still present.
    return value ? J(*value) : J(nullptr);
}

template <typename J>
void fill(J &out, const JobSnapshot &s) {
    out["job_id"] = s.job_id;
    out["input"] = s.input;
    out["to"] = s.to;
    out["format"] = or_null<J>(s.format);
    out["overwrite"] = s.overwrite;
    out["status"] = s.status;
    out["progress"] = s.progress;
    out["message"] = s.message;
    out["attempts"] = s.attempts;
    out["stdout"] = s.stdout_text;
    out["stderr"] = s.stderr_text;
    out["created_at"] = s.created_at;
    out["started_at"] = or_null<J>(s.started_at);
    out["finished_at"] = or_null<J>(s.finished_at);
}
}  // namespace

std::string snapshot_to_compact_json(const JobSnapshot &snapshot) {
    OrderedJson out;
    fill(out, snapshot);
    return dump_compact(out);
}

Json snapshot_to_json(const JobSnapshot &snapshot) {
    Json out;
    fill(out, snapshot);
    return out;
}

bool is_successful_status(std::string_view status) { return status == "ready" || status == "succeeded"; }

}  // namespace vaxo
