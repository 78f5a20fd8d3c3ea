/*
 * Builds and serves the shared agent runtime. with_backend opens the agent records in the job
 * store first, then reads the engine manifest once and hands both to the constructor. The export
 * backend sits behind its own lock and can be attached later. Opaque ids, scope grants and time
 * draw on the runtime's replaceable random source and clock.
 */
#include "agent_api/methods/agent_runtime.h"

#include "agent_api/methods/agent_ids.h"
#include "agent_api/methods/session_methods.h"

#include "core/ids.h"
#include "core/time.h"
#include "jobs/blocking_runs.h"

namespace vaxo {

namespace {

Json read_engine_manifest(const std::string &engine_path, const ManifestRunner &run_manifest) {
    // An empty ManifestRunner falls back to engine_manifest_blocking on the same path.
    EngineManifest run = run_manifest ? run_manifest(engine_path) : engine_manifest_blocking(engine_path);
    if (!run.available)
        return unavailable_engine_manifest();
    // Output that does not parse as JSON yields the same unavailable manifest as an engine that
    // could not run, so either failure leaves the same context.
    auto parsed = try_parse_json(run.output);
    return parsed ? *parsed : unavailable_engine_manifest();
}

}  // namespace

Json unavailable_engine_manifest() { return Json{{"available", false}, {"engine_id", "vaxo-cli"}}; }

AgentRuntime::AgentRuntime(ReadOnlyContext context, std::shared_ptr<JobBackend> job_backend,
                           AgentRecords records)
    : m_context(std::move(context)),
      m_job_backend(std::move(job_backend)),
      m_records(std::move(records)),
      m_random([](uint8_t *out, size_t length) { return secure_random_bytes(out, length); }),
      m_capabilities_text(std::make_shared<const std::string>(dump_compact(capabilities_result(m_context)))) {}

Result<std::shared_ptr<AgentRuntime>> AgentRuntime::with_backend(const std::string &engine_path,
                                                                const std::string &root, const JobService &jobs,
                                                                std::shared_ptr<JobBackend> job_backend,
                                                                const ManifestRunner &run_manifest) {
    auto records = AgentRecords::open(jobs.store());
    // The records are opened before the manifest is read, so a failing store ends start-up with a
    // prefixed error and the engine never runs.
    if (records.is_error())
        return in_context("initialize agent database: ", records.failure());

    ReadOnlyContext context;
    context.manifest = read_engine_manifest(engine_path, run_manifest);
    context.engine_path = engine_path;
    context.root = root;
    return std::make_shared<AgentRuntime>(std::move(context), std::move(job_backend), records.release_value());
}

Status AgentRuntime::attach_export_backend(std::shared_ptr<ExportBackend> backend) {
    auto stored = m_export_backend.with_locked([&](std::shared_ptr<ExportBackend> &slot) { slot = std::move(backend); });
    if (stored.is_error())
        return make_error("export backend state is poisoned");
    return {};
}

std::shared_ptr<ExportBackend> AgentRuntime::export_backend() {
    auto slot = m_export_backend.with_locked([](std::shared_ptr<ExportBackend> &held) { return held; });
    // A poisoned lock reads as no backend, the same null a caller sees before
    // attach_export_backend.
    return slot.ok() ? *slot : nullptr;
}

Result<ScopeTicket> AgentRuntime::open_scope(const std::string &path, int64_t now) {
    // Grants use the runtime's random source, so a source replaced by set_random_source also
    // governs scope tickets.
    return open_scope_grant(m_scopes, path, now, m_random);
}

AgentResult<void> AgentRuntime::audit(const std::string &session_id, const std::string &method,
                                      const std::optional<std::string> &object_id, const Json &summary) {
    // Any store failure maps to the agent's database error; the store's own message is not passed
    // on.
    if (m_records.audit(session_id, method, object_id, summary).is_error())
        return db_error();
    return {};
}

Result<std::string> AgentRuntime::new_opaque_id(std::string_view prefix) const { return opaque_id(prefix, m_random); }

// A clock given to set_clock wins; when none is set, unix_now is read.
int64_t AgentRuntime::clock_now() const { return m_clock ? m_clock() : unix_now(); }

}  // namespace vaxo
