#pragma once
#include <optional>
#include <string>

namespace vaxo {

// VAXO_CLI_BIN when set; else <resources>/engine/vaxo-cli when it is a regular file; else the
// bare name "vaxo-cli", looked up along PATH when started.
std::string cli_path(const std::optional<std::string> &resource_dir);

}  // namespace vaxo
