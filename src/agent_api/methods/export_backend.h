#pragma once
// The agent runtime's view of the account state and of exports. Failure texts of the form
// "CODE: message" are mapped to agent errors by the code before the first colon.
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vaxo {

class ExportBackend {
public:
    virtual ~ExportBackend() = default;
    virtual Result<Json> auth_status() = 0;
    virtual Result<Json> prepare(const std::string &job_id) = 0;
    virtual Result<Json> execute(const std::string &subject_id, const std::string &job_id,
                                 const std::string &destination, bool overwrite) = 0;
    virtual Result<Json> get(const std::string &subject_id, const std::string &job_id) = 0;
};

}  // namespace vaxo
