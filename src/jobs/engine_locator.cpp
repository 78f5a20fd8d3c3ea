/*
 * Picks which engine program to run; only the bundled copy is checked on disk before it is chosen.
 */
#include "jobs/engine_locator.h"

#include <cstdlib>

#include "core/files.h"
#include "core/paths.h"

namespace vaxo {

std::string cli_path(const std::optional<std::string> &resource_dir) {
    // Used unchecked, even when set to an empty string or a path that does not exist.
    if (const char *configured = std::getenv("VAXO_CLI_BIN"))
        return configured;
    if (resource_dir) {
        std::string bundled = join_path(join_path(*resource_dir, "engine"), "vaxo-cli");
        if (is_regular_file(bundled))
            return bundled;
    }
    return "vaxo-cli";
}

}  // namespace vaxo
