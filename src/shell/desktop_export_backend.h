#pragma once
// The agent's export backend: account status, export preparation, export to a destination the
// agent layer already confined to a scope, and the latest export of a job for a subject. Files are
// named by their last component only, never by full path.
#include <memory>
#include <string>

#include "agent_api/methods/export_backend.h"
#include "auth/auth_service.h"
#include "jobs/job_service.h"

namespace vaxo {

class DesktopExportBackend : public ExportBackend {
public:
    DesktopExportBackend(std::shared_ptr<JobService> job_service, std::shared_ptr<AuthService> auth_service);

    Result<Json> auth_status() override;
    Result<Json> prepare(const std::string &job_id) override;
    Result<Json> execute(const std::string &subject_id, const std::string &job_id, const ExportFolder &folder,
                         const std::string &name, bool overwrite) override;
    Result<Json> get(const std::string &subject_id, const std::string &job_id) override;
    Result<std::vector<std::string>> targets(const std::string &job_id, const std::string &destination) override;

private:
    std::shared_ptr<JobService> m_job_service;
    std::shared_ptr<AuthService> m_auth_service;
};

std::shared_ptr<ExportBackend> make_desktop_export_backend(std::shared_ptr<JobService> job_service,
                                                           std::shared_ptr<AuthService> auth_service);

}  // namespace vaxo
