#pragma once
// The job service in its role as the agent runtime's JobBackend.
#include <memory>

#include "agent_api/methods/job_backend.h"
#include "jobs/job_service.h"

namespace vaxo {

std::shared_ptr<JobBackend> make_job_backend(std::shared_ptr<JobService> service);

}  // namespace vaxo
