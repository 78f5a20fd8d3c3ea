#pragma once
// The agent runtime's view of the account state and of exports. A refusal's error carries its
// code ("OUTPUT_CONFLICT"), which maps to the agent's error; a failure without one is an export
// failure.
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "delivery/export_folder.h"

namespace vaxo {

class ExportBackend {
public:
    virtual ~ExportBackend() = default;
    virtual Result<Json> auth_status() = 0;
    virtual Result<Json> prepare(const std::string &job_id) = 0;
    // Exports to the entry `name` of `folder`, which the agent layer opened beneath the scope.
    virtual Result<Json> execute(const std::string &subject_id, const std::string &job_id, const ExportFolder &folder,
                                 const std::string &name, bool overwrite) = 0;
    virtual Result<Json> get(const std::string &subject_id, const std::string &job_id) = 0;
    // Every path an export of the job's result to `destination` would write or replace: the
    // destination and its companion files. The agent layer confines each of them to the scope.
    virtual Result<std::vector<std::string>> targets(const std::string &job_id, const std::string &destination) = 0;
};

}  // namespace vaxo
