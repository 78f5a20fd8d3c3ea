#pragma once
// A value behind a mutex, reachable only through with_locked. When an exception escapes the
// critical section the value is marked poisoned: every later with_locked answers the owner's
// "... lock poisoned" text instead of touching data that may be half-changed.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace vaxo {

namespace detail {
template <typename V>
struct AsResult {
    using type = Result<V>;
};
template <typename V>
struct AsResult<Result<V>> {
    using type = Result<V>;
};
}  // namespace detail

// Mutex may be a std::shared_mutex, which adds with_shared (see core/shared_guarded.h).
template <typename T, typename Mutex = std::mutex>
class Guarded {
public:
    explicit Guarded(std::string poisoned_text, T value = T{})
        : m_poisoned_text(std::move(poisoned_text)), m_value(std::move(value)) {}

    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    // Runs fn(T&) under the lock and answers its value as a Result (a Result answered by fn is
    // passed through), or the poisoned text without running fn.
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

    // Runs fn(const T&) beside other readers (a shared mutex only) and answers as with_locked does;
    // a reader cannot change the value, so it never poisons it.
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

    const std::string &poisoned_text() const { return m_poisoned_text; }

    // Marks the value as left half-changed by a failed holder (tests use it).
    void poison() {
        std::lock_guard lock(m_mutex);
        m_poisoned = true;
    }

private:
    mutable Mutex m_mutex;
    bool m_poisoned = false;
    std::string m_poisoned_text;
    T m_value;
};

}  // namespace vaxo
