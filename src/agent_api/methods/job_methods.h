/*
 * Declares the four job handlers, each taking the runtime, the request, the session id and a time.
 * get, cancel and retry act only on a job the session owns, list pages through that session's
 * jobs, and each job returned is redacted.
 */
#pragma once
// converter.job.get, converter.job.list, converter.job.cancel and converter.job.retry: the
// agent's view of the jobs its session submitted, redacted.
#include <cstdint>
#include <string>

#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"

namespace vaxo {

class AgentRuntime;

AgentResult<JsonRpcResponse> job_get(AgentRuntime &runtime, const JsonRpcRequest &request,
                                     const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> job_list(AgentRuntime &runtime, const JsonRpcRequest &request,
                                      const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> job_cancel(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> job_retry(AgentRuntime &runtime, const JsonRpcRequest &request,
                                       const std::string &session_id, int64_t now);

}  // namespace vaxo
