#pragma once
// One event subscription of an agent session (in memory only).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vaxo {

struct EventSubscription {
    std::string session_id;           // only this session may read or remove it
    std::vector<std::string> topics;  // 1 to 16, in the order received
    int64_t cursor = 0;               // highest sequence delivered; never negative
};

using SubscriptionMap = std::map<std::string, EventSubscription>;

}  // namespace vaxo
