#include "agent_api/endpoint/socket_location.h"

#include <cstdlib>

#include "core/paths.h"

namespace vaxo::agent_api {

namespace {

// An empty or relative value would put the socket under whatever the current directory is.
bool usable_base(const char *value) { return value && value[0] == '/'; }

}  // namespace

std::string socket_path() {
    std::string base = "/tmp";
    if (const char *tmp = std::getenv("TMPDIR"); usable_base(tmp))
        base = tmp;
    else if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); usable_base(runtime))
        base = runtime;
    return join_path(join_path(base, kSocketDirectoryName), kSocketFileName);
}

}  // namespace vaxo::agent_api
