#pragma once
// Where the application keeps its data and finds its resources.
#include <optional>
#include <string>

#include "core/result.h"

namespace vaxo {

inline constexpr const char *kAppIdentifier = "com.vaxo.converter";

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/<identifier>; fails when no home directory is known.
Result<std::string> app_data_dir(const std::string &identifier = kAppIdentifier);

// Creates the application-data directory for its user alone (0700), and tightens one that an
// older version made with the umask's mode: it holds the job store, the results and their logs.
// Failures to tighten are said on the standard error stream; creating it is left to the store.
void make_data_dir_private(const std::string &dir);

// <dir of the executable>/../share/redovovaziviz-desktop when that directory exists.
std::optional<std::string> resource_dir_for_executable(const std::string &executable_path);
// The same for the running executable (/proc/self/exe).
std::optional<std::string> resource_dir();

}  // namespace vaxo
