#pragma once
// The agent runtime's view of the job system. Job values and events carry whole snapshots;
// the agent interface removes what must not leave the host.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vaxo {

class JobBackend {
public:
    virtual ~JobBackend() = default;
    virtual Result<Json> submit(const Json &params) = 0;
    virtual Result<std::optional<Json>> get(const std::string &job_id) = 0;
    virtual Result<std::vector<Json>> list(int64_t limit) = 0;
    virtual Result<bool> cancel(const std::string &job_id) = 0;
    virtual Result<std::optional<Json>> retry(const std::string &job_id) = 0;
    virtual Result<std::optional<Json>> artifact_info(const std::string &job_id) = 0;
    virtual Result<std::vector<Json>> events_since(int64_t sequence, const std::vector<std::string> &topics,
                                                   int64_t limit) = 0;
};

}  // namespace vaxo
