// converter.scope.open: the agent opens a scope with its consent; the grant itself is the
// runtime's open_scope, whose failure texts never reach the agent.
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/plan_methods.h"

namespace vaxo {

namespace {

constexpr size_t kMaxScopePathBytes = 4096;

// Decodes one UTF-8 sequence at `at` (the text is valid UTF-8: it came from a JSON reader).
char32_t next_code_point(const std::string &text, size_t &at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length && at + i < text.size(); ++i)
        code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return code;
}

// The White_Space characters of Unicode.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool only_white_space(const std::string &text) {
    for (size_t at = 0; at < text.size();)
        if (!is_unicode_space(next_code_point(text, at)))
            return false;
    return true;
}

AgentMethodError denied(const char *key) { return AgentMethodError::make("scope_denied", key, false); }

}  // namespace

AgentResult<JsonRpcResponse> scope_open(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t now) {
    const Json *consent = param(request.params, "consent");
    if (!consent || !consent->is_boolean() || !consent->get<bool>())
        return denied("agent.scope.consent_required");
    std::string path = text_or_empty(request.params, "path");
    if (path.size() > kMaxScopePathBytes || only_white_space(path))
        return denied("agent.scope.path_invalid");
    auto ticket = runtime.open_scope(path, now);
    if (ticket.is_error())
        return denied("agent.scope.open_failed");
    AGENT_TRY(runtime.audit(session_id, "converter.scope.open", ticket->scope_id,
                            Json{{"path_name", file_name_of(path)}}));
    return JsonRpcResponse::make(request.id, Json{{"expires_at", ticket->expires_at}, {"scope_id", ticket->scope_id}});
}

}  // namespace vaxo
