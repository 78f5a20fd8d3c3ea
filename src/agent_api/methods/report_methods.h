#pragma once
// converter.report.get and converter.artifact.get: what came of one of the session's ended jobs,
// without the paths it names.
#include <cstdint>
#include <string>

#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"
#include "core/json.h"

namespace vaxo {

class AgentRuntime;

AgentResult<JsonRpcResponse> report_get(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> artifact_get(AgentRuntime &runtime, const JsonRpcRequest &request,
                                          const std::string &session_id, int64_t now);

// The report without the top-level members input_path, output_path, request_path and
// stderr_path; anything but an object is answered unchanged.
Json redact_report(Json report);

}  // namespace vaxo
