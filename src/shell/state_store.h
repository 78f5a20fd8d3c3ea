#pragma once
// Holds the AppState once the setup step has stored it; it is never replaced.
#include <mutex>
#include <optional>

#include "shell/app_state.h"

namespace vaxo {

class StateStore {
public:
    // False when a state is already stored (the first one stays).
    bool store(AppState state) {
        std::lock_guard lock(m_mutex);
        if (m_state)
            return false;
        m_state = std::move(state);
        return true;
    }
    std::optional<AppState> get() const {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<AppState> m_state;
};

}  // namespace vaxo
