#pragma once
// events.subscribe, events.next and events.unsubscribe: the agent pulls the job store's events
// in sequence order, each stripped by redact_event.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"
#include "core/json.h"

namespace vaxo {

class AgentRuntime;

inline constexpr const char *kJobEventTopic = "converter.job.event";

// The clock and the pause of events.next's wait (tests give their own).
struct EventWaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;
    static EventWaitClock steady();
};

AgentResult<JsonRpcResponse> events_subscribe(AgentRuntime &runtime, const JsonRpcRequest &request,
                                              const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> events_next(AgentRuntime &runtime, const JsonRpcRequest &request,
                                         const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> events_unsubscribe(AgentRuntime &runtime, const JsonRpcRequest &request,
                                                const std::string &session_id, int64_t now);

// events.next with the given wait clock.
AgentResult<JsonRpcResponse> events_next_with(AgentRuntime &runtime, const JsonRpcRequest &request,
                                              const std::string &session_id, const EventWaitClock &clock);

// An event whose `job` (and `payload`) member is replaced by redact_job of it.
Json redact_event(Json event);

// Raises the subscription's cursor to `sequence` when that is larger; never lowers it. A removed
// subscription or a poisoned table is left alone.
void persist_subscription_cursor(AgentRuntime &runtime, const std::string &subscription_id, int64_t sequence);

}  // namespace vaxo
