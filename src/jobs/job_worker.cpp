#include "jobs/job_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "artifacts/artifact_store.h"
#include "artifacts/output_formats.h"
#include "artifacts/output_metrics.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/time.h"
#include "core/utf8.h"
#include "jobs/attempt_workspace.h"
#include "jobs/job_recovery.h"
#include "jobs/job_store.h"

namespace vaxo {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(120);
constexpr int kEndingWriteAttempts = 3;
constexpr auto kEndingRetryPause = std::chrono::milliseconds(200);
constexpr size_t kStoredStderrBytes = 1 << 20;

// Registers the running engine under the job id; withdraws it only while it is still the same
// handle, so a newer run of the same job is never unregistered by an older one.
class ChildRegistration {
public:
    ChildRegistration(std::string job_id, std::shared_ptr<ChildRegistry> registry, SharedEngineProcess handle)
        : m_job_id(std::move(job_id)), m_registry(std::move(registry)), m_handle(std::move(handle)) {
        ignore_failure(m_registry->with_locked([&](auto &children) { children[m_job_id] = m_handle; }), "a poisoned registry fails the cancel's kill; the worker still sees the cancel flag");
    }
    ~ChildRegistration() {
        ignore_failure(m_registry->with_locked([&](auto &children) {
            auto found = children.find(m_job_id);
            if (found != children.end() && found->second == m_handle)
                children.erase(found);
        }), "a poisoned registry answers every later look with its error, never this handle");
    }
    ChildRegistration(const ChildRegistration &) = delete;
    ChildRegistration &operator=(const ChildRegistration &) = delete;

private:
    std::string m_job_id;
    std::shared_ptr<ChildRegistry> m_registry;
    SharedEngineProcess m_handle;
};

std::optional<StoredProgress> stored_progress(const std::optional<ProgressLine> &line) {
    if (!line)
        return std::nullopt;
    return StoredProgress{line->percent, line->message};
}

// The engine's own text, then the host's reason on a line of its own.
std::string text_with_reason(const std::string &text, const std::string &reason) {
    if (text.empty())
        return reason;
    return text + (text.back() == '\n' ? "" : "\n") + reason;
}

}  // namespace

std::string read_engine_stderr(const std::string &path) {
    // A very chatty engine: keep the end, where the failure is.
    auto tail = read_file_tail(path, kStoredStderrBytes);
    if (tail.is_error())
        return {};
    std::string &bytes = tail->bytes;
    // A stray byte that is not UTF-8 must not cost the user the whole text.
    if (tail->size <= kStoredStderrBytes)
        return lossy_utf8(bytes);
    // The kept part starts at a whole line.
    size_t line_start = bytes.find('\n');
    if (line_start != std::string::npos)
        bytes.erase(0, line_start + 1);
    return "[engine standard error cut: only its last 1 MiB of " + std::to_string(tail->size) + " bytes is kept]\n" +
           lossy_utf8(bytes);
}

void remove_cancel_flag(CancelFlagRegistry &registry, const std::string &job_id, const CancelFlag &flag) {
    ignore_failure(registry.with_locked([&](auto &flags) {
        auto found = flags.find(job_id);
        if (found != flags.end() && found->second == flag)
            flags.erase(found);
    }), "a poisoned lock fails the next use too, which answers it");
}

std::optional<std::string> engine_result_failure(const Result<std::string> &bytes) {
    if (bytes.is_error())
        return "engine exited without writing its result (" + bytes.error() + ")";
    bool blank = bytes->find_first_not_of(" \t\r\n") == std::string::npos;
    if (blank)
        return std::string("engine wrote an empty result");
    auto value = is_valid_utf8(*bytes) ? try_parse_json(*bytes) : std::nullopt;
    if (!value || !value->is_object())
        return std::string("engine wrote an unreadable result");
    auto success = value->find("success");
    if (success != value->end() && *success != Json(true))
        return std::string("engine reported that the conversion did not succeed");
    return std::nullopt;
}

void JobWorker::finish(const std::string &job_id, const std::string &status, const std::string &message,
                       double progress, const std::string &stdout_text, const std::string &stderr_text) {
    end_job(JobEnding{job_id, status, message, progress, stdout_text, stderr_text, now()});
}

void JobWorker::end_job(JobEnding ending) {
    // A run that ends before its first look has its running mark written with its end.
    ending.start = m_unwritten_start;
    // A job is never left running without its worker: the end is tried again, then handed to the
    // service, which writes it once the database takes writes again.
    Status written;
    for (int attempt = 0; attempt < kEndingWriteAttempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(kEndingRetryPause * attempt);
        // The ending and its event are one write, synced: a final state.
        written = m_store->write(Durability::Synced, [&](Database &db) { return record_job_ending(db, ending); });
        if (written.ok()) {
            m_unwritten_start.reset();
            return;
        }
    }
    diagnostic("cannot record the end of " + ending.job_id + " yet: " + written.error());
    // The run's start at least, as its first look would have written it: readers see a run that
    // has started (and are told it has ended) instead of a job still queued.
    if (m_unwritten_start && m_store->write(Durability::Lazy, [&](Database &db) {
            return record_run_steps(db, ending.job_id, m_unwritten_start, std::nullopt);
        }).ok()) {
        m_unwritten_start.reset();
        ending.start.reset();
    }
    if (m_reconciler) {
        std::string why = written.error();
        m_reconciler->hand_over(std::move(ending), std::move(why));
    }
}

// The attempt a run makes: its folder, the files it hands the engine and reads back, and what
// confines an agent's engine.
struct JobWorker::Attempt {
    std::string dir;
    std::string request_path;
    std::string result_path;
    std::string stderr_path;
    std::string staged;
    std::optional<ConfinedEngine> confined;
    // How an agent's engine names its input, beside the user's: kept after the engine starts.
    std::optional<EngineInputNames> names;

    const EngineInputNames *input_names() const { return names ? &*names : nullptr; }
};

// How a run ends before its engine runs. A new job's row may still be on its way to the store
// while its workspace is made and its engine started: nothing is written of the job before the
// row is there, and a job whose row was refused (its caller was told so) leaves no folder behind.
class JobWorker::EarlyEnd {
public:
    EarlyEnd(JobWorker &worker, const std::string &job_id, const RowWritten &row_written)
        : m_worker(worker), m_job_id(job_id), m_row_written(row_written) {}

    void made_job_dir(bool made) { m_new_job_dir = made; }

    // Whether the row is there; when it is not, the job's folder goes if this run made it.
    bool row_is_there() {
        if (row_was_written(m_row_written))
            return true;
        if (m_new_job_dir)
            ignore_failure(remove_tree(join_path(m_worker.m_jobs_dir, m_job_id)), "an unaccepted job's folder holds nothing of anyone's; the retention sweep removes its attempt later");
        return false;
    }

    // The message is the step's; the stored error text names the cause as well.
    void fail(const std::string &text, const std::string &cause) {
        if (row_is_there())
            m_worker.finish(m_job_id, "failed", text, 0, "", cause.empty() ? text : text + ": " + cause);
    }

private:
    JobWorker &m_worker;
    const std::string &m_job_id;
    const RowWritten &m_row_written;
    bool m_new_job_dir = false;
};

void JobWorker::execute(const std::string &job_id, const ConversionRequest &request, const CancelFlag &cancel_flag,
                        const RowWritten &row_written, bool new_job) {
    EarlyEnd early(*this, job_id, row_written);
    Attempt attempt;
    if (!prepare_attempt(job_id, request, new_job, early, attempt))
        return;
    SharedEngineProcess engine = start_engine(job_id, attempt, early);
    if (!engine)
        return;
    const int64_t started_at = now();
    ChildRegistration registration(job_id, m_children, engine);
    if (!row_was_written(row_written)) {
        ignore_failure(engine->with_locked([](std::optional<ChildProcess> &child) {
            ignore_failure(child->kill(), "the engine may have ended already; the wait below reaps it either way");
            ignore_failure(child->wait(), "only reaps the engine of a job that was never accepted");
        }), "a poisoned lock leaves the engine to the host's exit, which ends every engine it started");
        early.row_is_there();  // removes the folder, now that no engine writes into it
        return;
    }
    // The owner and the engine's identity let another instance end this run if this one dies.
    // They go into the store with the running mark, at the run's first look or with its end.
    auto identity = engine->with_locked([](std::optional<ChildProcess> &child) { return process_identity(child->pid()); });
    m_unwritten_start = RunStart{m_owner, identity.ok() ? identity.value() : std::nullopt, started_at};
    std::optional<ExitStatus> exit_status = follow_engine(job_id, engine, cancel_flag, attempt);
    end_run(job_id, request, attempt, exit_status, cancel_flag);
}

bool JobWorker::prepare_attempt(const std::string &job_id, const ConversionRequest &request, bool new_job,
                                EarlyEnd &early, Attempt &attempt) {
    // A new job's row may not be there yet, and its run is the first; a job run again counts its
    // runs in its row.
    auto workspace = new_job ? numbered_attempt_workspace(m_jobs_dir, job_id, 1)
                             : m_store->read([&](Database &db) { return attempt_workspace(db, m_jobs_dir, job_id); });
    if (workspace.is_error()) {
        early.fail("cannot create job workspace", workspace.error());
        return false;
    }
    early.made_job_dir(workspace->new_job_dir);
    attempt.dir = workspace->dir;
    // The older attempts are taken away at once and removed beside the run: the engine starts now.
    if (!workspace->new_job_dir)
        ignore_failure(m_store->read([&](Database &db) {
            clean_job_directory(db, join_path(m_jobs_dir, job_id), attempt.dir, [&](const std::string &older) {
                if (m_removal)
                    m_removal->discard(older);
                else
                    ignore_failure(remove_tree(older), "an attempt folder left here is met again by the next sweep");
            });
        }), "older attempts left in place are met again by the next sweep");

    attempt.request_path = join_path(attempt.dir, "request.json");
    attempt.result_path = join_path(attempt.dir, "result.json");
    attempt.stderr_path = join_path(attempt.dir, "stderr.log");
    attempt.staged = staged_output_path(attempt.dir, request);
    std::string input = absolute_path(request.input);
    // An agent's job: the engine reads the input approved, through a descriptor held from the look
    // made now, and nothing outside its granted folder.
    if (request.confined) {
        auto prepared = confine_engine(*request.confined, request.input, attempt.dir, m_cli_path);
        if (prepared.is_error()) {
            early.fail(prepared.error(), "");
            return false;
        }
        attempt.confined = prepared.release_value();
        attempt.names = attempt.confined->names;
        input = attempt.names->engine_input;
    }

    if (auto written = write_file(attempt.request_path, engine_request_text(job_id, request, input, attempt.staged),
                                  kPrivateFileMode);
        written.is_error()) {
        early.fail("cannot write request", written.error());
        return false;
    }
    return true;
}

SharedEngineProcess JobWorker::start_engine(const std::string &job_id, Attempt &attempt, EarlyEnd &early) {
    // Closing: no engine starts any more, and the job can be run again later.
    if (closing()) {
        if (early.row_is_there())
            finish(job_id, "interrupted", kClosedMessage, 0, "", kClosedMessage);
        return nullptr;
    }

    int stderr_fd = open(attempt.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (stderr_fd < 0) {
        early.fail("cannot open stderr log", os_message(errno));
        return nullptr;
    }

    SpawnOptions options;
    options.program = m_cli_path;
    options.args = {"convert", "--request", attempt.request_path, "--result", attempt.result_path};
    options.stdout_spec.mode = StdioMode::Null;
    options.stderr_spec = {StdioMode::Descriptor, stderr_fd};
    options.tie_to_host = true;
    if (attempt.confined) {
        options.passed_descriptors = {attempt.confined->input.handed.get()};
        options.read_limit = attempt.confined->read_limit ? attempt.confined->read_limit->get() : -1;
    }
    auto spawned = ChildProcess::spawn(options);
    close(stderr_fd);
    attempt.confined.reset();  // the engine holds its own copies
    if (spawned.is_error()) {
        if (early.row_is_there())
            finish(job_id, "failed", "cannot start C++ engine", 0, "", spawned.error());
        return nullptr;
    }
    return std::make_shared<Guarded<std::optional<ChildProcess>>>("engine process lock poisoned",
                                                                  spawned.release_value());
}

std::optional<ExitStatus> JobWorker::follow_engine(const std::string &job_id, const SharedEngineProcess &engine,
                                                   const CancelFlag &cancel_flag, const Attempt &attempt) {
    // The engine's end wakes the wait at once; between ends, progress is read every interval. A
    // cancel kills the engine itself (JobService::cancel), which ends the wait too.
    const int exit_fd = engine->with_locked([](std::optional<ChildProcess> &child) { return child->exit_descriptor(); })
                            .value_or(-1);
    std::optional<ExitStatus> exit_status;
    for (bool first_look = true;; first_look = false) {
        auto polled = engine->with_locked([&](std::optional<ChildProcess> &child) -> Result<std::optional<ExitStatus>> {
            if (cancel_flag->load())
                ignore_failure(child->kill(), "the engine may have ended already; try_wait below tells how it ended");
            return child->try_wait();
        });
        if (polled.is_error())
            break;
        if (polled.value()) {
            exit_status = polled.value();
            break;
        }
        // The engine has only just started at the first look: its running mark and progress wait
        // for the next one, so a run that ends in the meantime writes them with its end (one
        // commit instead of two). Read on a lent connection; the running mark and the progress,
        // each with its event, are one write.
        if (!first_look) {
            std::optional<ProgressLine> progress;
            ignore_failure(m_store->read([&](Database &db) {
                               progress = changed_progress(db, job_id, attempt.staged, attempt.input_names());
                           }),
                           "progress unread now is read at the next look");
            // Lazy: lost with the power, the job reads queued or its older progress, and recovery
            // ends it interrupted all the same; the next progress line replaces this one anyway.
            if (m_unwritten_start || progress) {
                Status written = m_store->write(Durability::Lazy, [&](Database &db) {
                    return record_run_steps(db, job_id, m_unwritten_start, stored_progress(progress));
                });
                if (written.ok())
                    m_unwritten_start.reset();
                ignore_failure(written, "the run goes on; the next look or its end writes them again");
            }
        }
        wait_for_exit(exit_fd, static_cast<int>(kPollInterval.count()));
    }
    // A look that failed leaves the engine running, and this thread goes on to other jobs, so
    // nothing else would end it: it is ended here, with its run.
    if (!exit_status)
        ignore_failure(engine->with_locked([](std::optional<ChildProcess> &child) {
            ignore_failure(child->kill(), "the engine may have ended already; the wait below reaps it either way");
            ignore_failure(child->wait(), "only reaps the engine: the run ends failed either way");
        }), "a poisoned lock leaves nothing to end the engine with: the run ends failed either way");
    return exit_status;
}

void JobWorker::end_run(const std::string &job_id, const ConversionRequest &request, const Attempt &attempt,
                        const std::optional<ExitStatus> &exit_status, const CancelFlag &cancel_flag) {
    const std::string &staged = attempt.staged;
    // The engine's last progress goes in with the job's end when it is ready (one write), or just
    // before any other end.
    std::optional<ProgressLine> last_progress;
    ignore_failure(m_store->read([&](Database &db) {
                       last_progress = changed_progress(db, job_id, staged, attempt.input_names());
                   }),
                   "the job's end stands without its last progress");
    auto end_with = [&](const std::string &status, const std::string &message, double progress,
                        const std::string &stdout_text, const std::string &stderr_text) {
        JobEnding ending{job_id, status, message, progress, stdout_text, stderr_text, now()};
        ending.last_progress = stored_progress(last_progress);
        end_job(std::move(ending));
    };

    // The result is read once: it is both the stored report and what the exit is judged by.
    const Result<std::string> result_bytes = read_file(attempt.result_path);
    std::string stdout_text =
        result_bytes.ok() && is_valid_utf8(result_bytes.value()) ? result_bytes.value() : std::string();
    std::string stderr_text = read_engine_stderr(attempt.stderr_path);
    // An agent's engine read its input by a descriptor: every record names the user's path.
    if (attempt.names) {
        stdout_text = attempt.names->json_in_user_words(stdout_text);
        stderr_text = attempt.names->in_user_words(stderr_text);
    }

    if (cancel_flag->load())
        return end_with("cancelled", "cancelled", 0, stdout_text, stderr_text);
    if (!exit_status || !exit_status->success()) {
        // The host stopped the engine because the application was closed: the run was not the
        // conversion's fault, and the job can be retried.
        if (closing())
            return end_with("interrupted", kClosedMessage, 0, stdout_text, stderr_text);
        return end_with("failed", "conversion failed", 0, stdout_text, stderr_text);
    }
    // An exit status of 0 is not enough: a result cut short by a full disk says nothing.
    // The reason goes to the stored error text as well: it is what a blocking run answers with.
    if (auto refused = engine_result_failure(result_bytes))
        return end_with("failed", *refused, 0, stdout_text, text_with_reason(stderr_text, *refused));
    if (auto problem = staged_output_problem(staged, request.to))
        return end_with("failed", "engine reported success without a valid output", 0, stdout_text,
                        text_with_reason(stderr_text, lossy_utf8("engine reported success without a valid output: " + *problem)));
    auto metrics = artifact_metrics(staged);
    if (metrics.is_error())
        return end_with("failed", "output validation failed", 0, stdout_text, stderr_text + "\n" + metrics.error());
    if (!is_single_file_output(request.to) && metrics->content_count == 0)
        return end_with("failed", "output validation failed", 0, stdout_text,
                        stderr_text + "\n3D Tiles output contains no tile content");

    const std::string report = report_with_metrics(stdout_text, metrics->size_bytes, metrics->content_count);
    auto artifact = prepare_artifact(job_id, request.to, staged, metrics->size_bytes, is_previewable_format(request.to));
    if (artifact.is_error())
        return end_with("failed", "cannot register private artifact", 0, stdout_text, artifact.error());
    // The ready mark and the artifact are one write: a job is never ready without its artifact.
    // The engine's last progress and the ready event go in the same write. The mark is a
    // compare-and-set: only a job still running becomes ready. A cancel recorded meanwhile (it was
    // answered true) ends the job cancelled instead, in the same write, and the staged output is
    // not registered; a job someone else has ended meanwhile is left as it is.
    // The running mark, when the run ended before its first look, goes in first as well.
    Status registered = m_store->write(Durability::Synced, [&](Database &db) -> Status {
        std::string status = TRY(select_job_status(db, job_id));
        if (status == "cancelling") {
            JobEnding cancelled{job_id, "cancelled", "cancelled", 0, stdout_text, stderr_text, now()};
            cancelled.start = m_unwritten_start;
            cancelled.last_progress = stored_progress(last_progress);
            return record_job_ending(db, cancelled);
        }
        if (status != "queued" && status != "running")
            return {};
        TRY(record_run_steps(db, job_id, m_unwritten_start, stored_progress(last_progress)));
        TRY(write_job_artifact_rows(db, artifact.value()));
        if (!TRY(mark_job_ready(db, job_id, staged, report, stderr_text)))
            return make_error("the job was no longer running");  // undoes the artifact rows
        ignore_failure(record_job_event(db, job_id), "the change stands in the job's row; a lost event must not undo it");
        return {};
    });
    if (registered.is_error())
        return end_with("failed", "cannot register private artifact", 0, stdout_text, registered.error());
    m_unwritten_start.reset();
}

}  // namespace vaxo
