#include "jobs/job_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "artifacts/artifact_store.h"
#include "artifacts/output_formats.h"
#include "artifacts/output_metrics.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/time.h"
#include "core/utf8.h"
#include "jobs/attempt_workspace.h"

namespace vaxo {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(120);
constexpr size_t kStoredStderrBytes = 1 << 20;

// Registers the running engine under the job id; withdraws it only while it is still the same
// handle, so a newer run of the same job is never unregistered by an older one.
class ChildRegistration {
public:
    ChildRegistration(std::string job_id, std::shared_ptr<ChildRegistry> registry, SharedEngineProcess handle)
        : m_job_id(std::move(job_id)), m_registry(std::move(registry)), m_handle(std::move(handle)) {
        (void)m_registry->with_locked([&](auto &children) { children[m_job_id] = m_handle; });
    }
    ~ChildRegistration() {
        (void)m_registry->with_locked([&](auto &children) {
            auto found = children.find(m_job_id);
            if (found != children.end() && found->second == m_handle)
                children.erase(found);
        });
    }
    ChildRegistration(const ChildRegistration &) = delete;
    ChildRegistration &operator=(const ChildRegistration &) = delete;

private:
    std::string m_job_id;
    std::shared_ptr<ChildRegistry> m_registry;
    SharedEngineProcess m_handle;
};

std::string read_text_or_empty(const std::string &path) {
    auto bytes = read_file(path);
    if (bytes.is_error() || !is_valid_utf8(bytes.value()))
        return {};
    return bytes.release_value();
}

}  // namespace

std::string read_engine_stderr(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return {};
    }
    size_t size = static_cast<size_t>(st.st_size);
    close(fd);
    if (size <= kStoredStderrBytes)
        return read_text_or_empty(path);

    // A very chatty engine: keep the end, where the failure is, starting at a whole line.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string tail(kStoredStderrBytes, '\0');
    size_t filled = 0;
    off_t offset = static_cast<off_t>(size - kStoredStderrBytes);
    while (filled < tail.size()) {
        ssize_t got = pread(fd, tail.data() + filled, tail.size() - filled, offset + static_cast<off_t>(filled));
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    close(fd);
    tail.resize(filled);
    size_t line_start = tail.find('\n');
    if (line_start != std::string::npos)
        tail.erase(0, line_start + 1);
    return "[engine standard error cut: only its last 1 MiB of " + std::to_string(size) + " bytes is kept]\n" +
           lossy_utf8(tail);
}

void remove_cancel_flag(CancelFlagRegistry &registry, const std::string &job_id, const CancelFlag &flag) {
    (void)registry.with_locked([&](auto &flags) {
        auto found = flags.find(job_id);
        if (found != flags.end() && found->second == flag)
            flags.erase(found);
    });
}

void JobWorker::finish(const std::string &job_id, const std::string &status, const std::string &message,
                       double progress, const std::string &stdout_text, const std::string &stderr_text) {
    if (auto stmt = m_connection.prepare(
            "UPDATE jobs SET status=?2,progress=?3,message=?4,stdout=?5,stderr=?6,finished_at=?7 WHERE job_id=?1");
        stmt.ok()) {
        (void)stmt->bind(1, job_id);
        (void)stmt->bind(2, status);
        (void)stmt->bind(3, progress);
        (void)stmt->bind(4, message);
        (void)stmt->bind(5, stdout_text);
        (void)stmt->bind(6, stderr_text);
        (void)stmt->bind(7, now());
        (void)stmt->run();
    }
    (void)record_job_event(m_connection, job_id);
}

void JobWorker::execute(const std::string &job_id, const ConversionRequest &request, const CancelFlag &cancel_flag) {
    auto fail_early = [&](const std::string &text) { finish(job_id, "failed", text, 0, "", text); };

    auto attempt = attempt_workspace(m_connection, m_jobs_dir, job_id);
    if (attempt.is_error())
        return fail_early("cannot create job workspace");
    const std::string attempt_dir = attempt.release_value();
    clean_job_directory(m_connection, join_path(m_jobs_dir, job_id), attempt_dir);

    const std::string request_path = join_path(attempt_dir, "request.json");
    const std::string result_path = join_path(attempt_dir, "result.json");
    const std::string stderr_path = join_path(attempt_dir, "stderr.log");
    const std::string staged = staged_output_path(attempt_dir, request);
    const std::string input = absolute_path(request.input);

    if (write_file(request_path, engine_request_text(job_id, request, input, staged)).is_error())
        return fail_early("cannot write request");

    int stderr_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (stderr_fd < 0)
        return fail_early("cannot open stderr log");

    SpawnOptions options;
    options.program = m_cli_path;
    options.args = {"convert", "--request", request_path, "--result", result_path};
    options.stdout_spec.mode = StdioMode::Null;
    options.stderr_spec = {StdioMode::Descriptor, stderr_fd};
    options.tie_to_host = true;
    auto spawned = ChildProcess::spawn(options);
    close(stderr_fd);
    if (spawned.is_error())
        return finish(job_id, "failed", "cannot start C++ engine", 0, "", spawned.error());

    auto handle = std::make_shared<Guarded<std::optional<ChildProcess>>>("engine process lock poisoned",
                                                                         spawned.release_value());
    ChildRegistration registration(job_id, m_children, handle);

    if (auto stmt = m_connection.prepare(
            "UPDATE jobs SET status='running',progress=0,started_at=?2,attempts=attempts+1 WHERE job_id=?1");
        stmt.ok()) {
        (void)stmt->bind(1, job_id);
        (void)stmt->bind(2, now());
        (void)stmt->run();
    }
    (void)record_job_event(m_connection, job_id);

    // The engine's end wakes the wait at once; between ends, progress is read every interval. A
    // cancel kills the engine itself (JobService::cancel), which ends the wait too.
    const int exit_fd = handle->with_locked([](std::optional<ChildProcess> &child) { return child->exit_descriptor(); })
                            .value_or(-1);
    std::optional<ExitStatus> exit_status;
    while (true) {
        auto polled = handle->with_locked([&](std::optional<ChildProcess> &child) -> Result<std::optional<ExitStatus>> {
            if (cancel_flag->load())
                (void)child->kill();
            return child->try_wait();
        });
        if (polled.is_error())
            break;
        if (polled.value()) {
            exit_status = polled.value();
            break;
        }
        update_progress(m_connection, job_id, staged);
        wait_for_exit(exit_fd, static_cast<int>(kPollInterval.count()));
    }
    update_progress(m_connection, job_id, staged);

    const std::string stdout_text = read_text_or_empty(result_path);
    const std::string stderr_text = read_engine_stderr(stderr_path);

    if (cancel_flag->load())
        return finish(job_id, "cancelled", "cancelled", 0, stdout_text, stderr_text);
    if (!exit_status || !exit_status->success())
        return finish(job_id, "failed", "conversion failed", 0, stdout_text, stderr_text);
    if (!valid_staged_output(staged, request.to))
        return finish(job_id, "failed", "engine reported success without a valid output", 0, stdout_text, stderr_text);
    auto metrics = artifact_metrics(staged);
    if (metrics.is_error())
        return finish(job_id, "failed", "output validation failed", 0, stdout_text, stderr_text + "\n" + metrics.error());
    if (!is_single_file_output(request.to) && metrics->content_count == 0)
        return finish(job_id, "failed", "output validation failed", 0, stdout_text,
                      stderr_text + "\n3D Tiles output contains no tile content");

    const std::string report = report_with_metrics(stdout_text, metrics->size_bytes, metrics->content_count);
    Status marked_ready = [&]() -> Status {
        auto stmt = TRY(m_connection.prepare("UPDATE jobs SET output=?2,status='ready',progress=100,message='conversion "
                                             "complete; artifact ready for preview or export',stdout=?3,stderr=?4,"
                                             "finished_at=?5 WHERE job_id=?1"));
        TRY(stmt.bind(1, job_id));
        TRY(stmt.bind(2, staged));
        TRY(stmt.bind(3, report));
        TRY(stmt.bind(4, stderr_text));
        TRY(stmt.bind(5, now()));
        return stmt.run();
    }();
    if (marked_ready.is_error())
        return finish(job_id, "failed", "cannot register private artifact", 0, stdout_text, marked_ready.error());

    auto registered = register_artifact(m_connection, job_id, request.to, staged, metrics->size_bytes,
                                        is_previewable_format(request.to));
    if (registered.is_error())
        return finish(job_id, "failed", "cannot register private artifact", 0, stdout_text, registered.error());
    (void)record_job_event(m_connection, job_id);
}

}  // namespace vaxo
