#pragma once
// A value behind a reader-writer lock: many readers at once through with_shared, one writer
// through with_locked. For state that every request reads and few change (a lock held by each
// request in turn makes the requests of all connections wait for one another). A writer that
// throws poisons the value as Guarded does; a reader cannot change it, so it never poisons.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/guarded.h"
#include "core/result.h"

namespace vaxo {

template <typename T>
class SharedGuarded {
public:
    explicit SharedGuarded(std::string poisoned_text, T value = T{})
        : m_poisoned_text(std::move(poisoned_text)), m_value(std::move(value)) {}

    SharedGuarded(const SharedGuarded &) = delete;
    SharedGuarded &operator=(const SharedGuarded &) = delete;

    // Runs fn(T&) alone and answers its value as a Result, or the poisoned text without running fn.
    template <typename Fn>
    auto with_locked(Fn &&fn) {
        using Raw = std::invoke_result_t<Fn &, T &>;
        using R = typename detail::AsResult<Raw>::type;
        std::unique_lock lock(m_mutex);
        if (m_poisoned)
            return R(make_error(m_poisoned_text));
        try {
            if constexpr (std::is_void_v<Raw>) {
                fn(m_value);
                return R();
            } else {
                return R(fn(m_value));
            }
        } catch (...) {
            m_poisoned = true;
            throw;
        }
    }

    // Runs fn(const T&) beside other readers and answers as with_locked does.
    template <typename Fn>
    auto with_shared(Fn &&fn) const {
        using Raw = std::invoke_result_t<Fn &, const T &>;
        using R = typename detail::AsResult<Raw>::type;
        std::shared_lock lock(m_mutex);
        if (m_poisoned)
            return R(make_error(m_poisoned_text));
        if constexpr (std::is_void_v<Raw>) {
            fn(m_value);
            return R();
        } else {
            return R(fn(m_value));
        }
    }

    bool is_poisoned() const {
        std::shared_lock lock(m_mutex);
        return m_poisoned;
    }
    const std::string &poisoned_text() const { return m_poisoned_text; }

    // Marks the value as left half-changed by a failed holder (tests use it).
    void poison() {
        std::unique_lock lock(m_mutex);
        m_poisoned = true;
    }

private:
    mutable std::shared_mutex m_mutex;
    bool m_poisoned = false;
    std::string m_poisoned_text;
    T m_value;
};

}  // namespace vaxo
