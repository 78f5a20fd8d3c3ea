#pragma once
// Where the host's agent socket lives: the server binds it, the pairing and the panel name it to
// the agent, and the input probe keeps its scratch beside it.
#include <string>

namespace vaxo::agent_api {

inline constexpr const char *kSocketDirectoryName = "redovovaziviz";
inline constexpr const char *kSocketFileName = "agent-v1.sock";

// <temporary directory>/redovovaziviz/agent-v1.sock; the temporary directory is TMPDIR, else
// XDG_RUNTIME_DIR, else /tmp (a variable that is empty or not absolute counts as unset).
// Creates nothing.
std::string socket_path();

}  // namespace vaxo::agent_api
