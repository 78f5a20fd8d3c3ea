#pragma once
// Bodies of the two picker commands. They block their pool thread until the dialog closes.
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/file_dialogs.h"

namespace vaxo {

Result<std::optional<std::string>> pick_input_path(FileDialogs &dialogs, bool directory,
                                                   const std::vector<std::string> &extensions);

Result<std::optional<std::string>> pick_output_path(FileDialogs &dialogs, const std::string &to,
                                                    const std::string &suggested_name, bool batch,
                                                    const std::optional<std::string> &suggested_path);

}  // namespace vaxo
