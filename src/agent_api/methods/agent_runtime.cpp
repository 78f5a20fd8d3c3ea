#include "agent_api/methods/agent_runtime.h"

#include "agent_api/methods/agent_ids.h"
#include "agent_api/methods/session_methods.h"

#include "core/ids.h"
#include "core/time.h"
#include "jobs/blocking_runs.h"

namespace vaxo {

namespace {

constexpr const char *kAgentSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversion_plans (
  plan_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  request_json TEXT NOT NULL,
  request_digest TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  input_confinement TEXT
);
CREATE INDEX IF NOT EXISTS conversion_plans_session ON conversion_plans(session_id, created_at DESC);
CREATE TABLE IF NOT EXISTS approvals (
  approval_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  plan_id TEXT NOT NULL,
  plan_digest TEXT NOT NULL,
  decision TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  consumed_at INTEGER
);
CREATE TABLE IF NOT EXISTS idempotency_keys (
  session_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  request_digest TEXT NOT NULL,
  job_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, idempotency_key)
);
CREATE TABLE IF NOT EXISTS agent_jobs (
  session_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, job_id)
);
CREATE TABLE IF NOT EXISTS audit_events (
  event_id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  method TEXT NOT NULL,
  object_id TEXT,
  summary_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

constexpr int64_t kAuditRetentionSeconds = 2'592'000;
constexpr int64_t kAuditRetainedRows = 5000;

void trim_audit_trail(Database &db) {
    if (auto by_age = db.prepare("DELETE FROM audit_events WHERE created_at<?1"); by_age.ok()) {
        if (by_age->bind(1, now() - kAuditRetentionSeconds).ok())
            ignore_failure(by_age->run(), "best effort: the next start trims what this one left");
    }
    if (auto by_count = db.prepare("DELETE FROM audit_events WHERE event_id <= (SELECT MAX(event_id) FROM audit_events) - ?1");
        by_count.ok()) {
        if (by_count->bind(1, kAuditRetainedRows).ok())
            ignore_failure(by_count->run(), "best effort: the next start trims what this one left");
    }
}

Json read_engine_manifest(const std::string &engine_path, const ManifestRunner &run_manifest) {
    EngineManifest run = run_manifest ? run_manifest(engine_path) : engine_manifest_blocking(engine_path);
    if (!run.available)
        return unavailable_engine_manifest();
    auto parsed = try_parse_json(run.output);
    return parsed ? *parsed : unavailable_engine_manifest();
}

}  // namespace

Json unavailable_engine_manifest() { return Json{{"available", false}, {"engine_id", "vaxo-cli"}}; }

AgentRuntime::AgentRuntime(ReadOnlyContext context, std::shared_ptr<JobBackend> job_backend,
                           std::shared_ptr<StoreAccess> store)
    : m_context(std::move(context)),
      m_job_backend(std::move(job_backend)),
      m_db(std::move(store)),
      m_random([](uint8_t *out, size_t length) { return secure_random_bytes(out, length); }),
      m_capabilities_text(std::make_shared<const std::string>(dump_compact(capabilities_result(m_context)))) {}

Result<std::shared_ptr<AgentRuntime>> AgentRuntime::with_backend(const std::string &engine_path,
                                                                const std::string &root, const JobService &jobs,
                                                                std::shared_ptr<JobBackend> job_backend,
                                                                const ManifestRunner &run_manifest) {
    std::shared_ptr<StoreAccess> store = jobs.store();
    auto prepare = [](Database &db) -> Status {
        TRY(db.exec(kAgentSchema));
        ignore_failure(db.exec("ALTER TABLE approvals ADD COLUMN consumed_at INTEGER"), "the column may exist already; a damaged file fails its next use");
        // The object the plan's input was when the plan was made (input_confinement.h).
        ignore_failure(db.exec("ALTER TABLE conversion_plans ADD COLUMN input_confinement TEXT"), "the column may exist already; a damaged file fails its next use");
        trim_audit_trail(db);
        return {};
    };
    Status schema = store->write_synced(prepare);
    if (schema.is_error())
        return make_error("initialize agent database: " + schema.error());

    ReadOnlyContext context;
    context.manifest = read_engine_manifest(engine_path, run_manifest);
    context.engine_path = engine_path;
    context.root = root;
    return std::make_shared<AgentRuntime>(std::move(context), std::move(job_backend), std::move(store));
}

Status AgentRuntime::attach_export_backend(std::shared_ptr<ExportBackend> backend) {
    auto stored = m_export_backend.with_locked([&](std::shared_ptr<ExportBackend> &slot) { slot = std::move(backend); });
    if (stored.is_error())
        return make_error("export backend state is poisoned");
    return {};
}

std::shared_ptr<ExportBackend> AgentRuntime::export_backend() {
    auto slot = m_export_backend.with_locked([](std::shared_ptr<ExportBackend> &held) { return held; });
    return slot.ok() ? *slot : nullptr;
}

Result<ScopeTicket> AgentRuntime::open_scope(const std::string &path, int64_t now) {
    return open_scope_grant(m_scopes, path, now, m_random);
}

Status write_audit_row(Database &db, const std::string &session_id, const std::string &method,
                       const std::optional<std::string> &object_id, const Json &summary) {
    auto insert = TRY(db.prepare(
        "INSERT INTO audit_events(session_id,method,object_id,summary_json,created_at) VALUES (?1,?2,?3,?4,?5)"));
    TRY(insert.bind(1, session_id));
    TRY(insert.bind(2, method));
    TRY(insert.bind(3, object_id));
    TRY(insert.bind(4, dump_compact(summary)));
    TRY(insert.bind(5, unix_now()));
    return insert.run();
}

AgentResult<void> AgentRuntime::audit(const std::string &session_id, const std::string &method,
                                      const std::optional<std::string> &object_id, const Json &summary) {
    // Lazy: an audit row of a step is told to nobody; it reaches the disk with the next synced write.
    auto written = m_db->write(Durability::Lazy,
                              [&](Database &db) { return write_audit_row(db, session_id, method, object_id, summary); });
    if (written.is_error())
        return db_error();
    return {};
}

Result<std::string> AgentRuntime::new_opaque_id(std::string_view prefix) const { return opaque_id(prefix, m_random); }

int64_t AgentRuntime::clock_now() const { return m_clock ? m_clock() : unix_now(); }

}  // namespace vaxo
