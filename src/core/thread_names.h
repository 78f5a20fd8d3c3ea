#pragma once
// Every thread the host starts carries a name that tools (top -H, gdb, /proc/<pid>/task/*/comm)
// show. Linux keeps 15 bytes of it, so names are chosen to fit.
#include <cstddef>
#include <string_view>

namespace vaxo {

inline constexpr size_t kMaxThreadNameBytes = 15;

// Names the calling thread; a longer name is cut to its first 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace vaxo
