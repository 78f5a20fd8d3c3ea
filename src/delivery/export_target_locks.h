#pragma once
// One export at a time per target within the process: two exports to one path that overlapped
// would each take the other's copy for the entry it replaced, and an export cut short then could
// not be settled the way its log says. An export holds its targets from before it looks at what
// stands there until its log row is written and it is kept or withdrawn.
#include <memory>
#include <string>
#include <vector>

namespace vaxo {

class TargetLease {
public:
    // Waits until no other export of this process holds any of `targets` (where each would land
    // on disk), then holds them all until the lease goes.
    explicit TargetLease(std::vector<std::string> targets);
    ~TargetLease();
    TargetLease(const TargetLease &) = delete;
    TargetLease &operator=(const TargetLease &) = delete;

private:
    std::vector<std::string> m_targets;
};

}  // namespace vaxo
