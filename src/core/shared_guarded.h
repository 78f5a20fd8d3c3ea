#pragma once
// A value behind a reader-writer lock: many readers at once through with_shared, one writer
// through with_locked. For state that every request reads and few change (a lock held by each
// request in turn makes the requests of all connections wait for one another). A writer that
// throws poisons the value as Guarded does; a reader cannot change it, so it never poisons.

#include <shared_mutex>

#include "core/guarded.h"

namespace vaxo {

template <typename T>
using SharedGuarded = Guarded<T, std::shared_mutex>;

}  // namespace vaxo
