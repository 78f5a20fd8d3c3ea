#pragma once
// Starts the sibling agent application with a pairing deep link.
#include <string>

#include "core/child_reaper.h"
#include "core/result.h"

namespace vaxo {

inline constexpr const char *kZephelStartFailedText = "启动泽斐智能体失败: ";
inline constexpr const char *kZephelNotFoundText =
    "未找到泽斐智能体。请先安装泽斐，或设置 QUILLON_EXECUTABLE；也可手动打开 ";

// The host's own reaper of the sibling applications it starts, on threads "vaxo-zephel". Never
// destroyed: a sibling application may outlive the host, and the host's exit must not wait for it.
ChildReaper &process_child_reaper();

// Tries, in order: the executable named by QUILLON_EXECUTABLE (an existing regular file; a start
// failure ends the launch with kZephelStartFailedText and the cause), the application named by
// QUILLON_APP_PATH (an existing regular file; a start failure goes on), and xdg-open on the deep
// link (success when it exits with status 0). Each is run by argv with its standard streams on the
// null device; the first two are not waited for. Nothing working answers kZephelNotFoundText
// followed by the deep link.
Status launch_zephel(const std::string &deep_link, ChildReaper &reaper = process_child_reaper());

}  // namespace vaxo
