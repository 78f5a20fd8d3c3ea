#pragma once
// Directories in shared temporary places that only this user may use.
#include <string>

#include "core/result.h"

namespace vaxo::agent_api {

// Creates `path` with its missing ancestors, then requires it to be a directory that is not a
// symbolic link and is owned by this user, and sets its mode to 0700. A failure to create answers
// `create_step` followed by the cause, any later failure `secure_step` followed by the cause.
Status make_private_directory(const std::string &path, const std::string &create_step, const std::string &secure_step);

}  // namespace vaxo::agent_api
