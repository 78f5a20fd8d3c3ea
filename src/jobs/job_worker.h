#pragma once
// One conversion attempt on its own thread: prepare the attempt, run the engine, follow its
// progress, then end the job cancelled, failed or ready (with a registered artifact).
#include <string>

#include "core/sqlite.h"
#include "jobs/conversion_request.h"
#include "jobs/job_service.h"

namespace vaxo {

class JobWorker {
public:
    JobWorker(std::string jobs_dir, std::string cli_path, std::shared_ptr<ChildRegistry> children, Database connection)
        : m_jobs_dir(std::move(jobs_dir)),
          m_cli_path(std::move(cli_path)),
          m_children(std::move(children)),
          m_connection(std::move(connection)) {}

    void execute(const std::string &job_id, const ConversionRequest &request, const CancelFlag &cancel_flag);
    void finish(const std::string &job_id, const std::string &status, const std::string &message, double progress,
                const std::string &stdout_text, const std::string &stderr_text);

private:
    std::string m_jobs_dir;
    std::string m_cli_path;
    std::shared_ptr<ChildRegistry> m_children;
    Database m_connection;
};

// Withdraws the job's flag only when the registry still holds this very flag.
void remove_cancel_flag(CancelFlagRegistry &registry, const std::string &job_id, const CancelFlag &flag);

// The last 1 MiB of the engine's standard-error log, with a marker line when it was cut.
std::string read_engine_stderr(const std::string &path);

}  // namespace vaxo
