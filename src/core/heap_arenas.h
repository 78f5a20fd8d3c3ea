#pragma once

namespace vaxo {

// The host runs many short-lived threads (a job's worker, a connection's reader, the blocking
// pool's). The C library gives each thread that allocates while no arena is free an arena of its
// own and keeps what is freed in it, so without a limit the resident size follows the peak number
// of threads and creeps up with every new peak, far above what is in use. Two arenas keep it near
// what is in use; the host's threads wait on engines, the disk and sockets, not on the allocator.
// Call first thing in main, before any other thread allocates: the limit is read once, when the
// second arena is made.
void limit_heap_arenas();

inline constexpr int kHeapArenas = 2;

}  // namespace vaxo
