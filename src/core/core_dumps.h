#pragma once

namespace vaxo {

// A signed-in host keeps its refresh token in memory: a crash must not write that memory to disk,
// nor may another process of the same user read it through ptrace or /proc. Makes the process
// not dumpable and its core size limit 0 (the engines it starts inherit the limit). Call first
// thing in main. Answers whether both took effect.
bool disable_core_dumps();

}  // namespace vaxo
