#pragma once
// The failure of every agent operation: a snake_case code, a dotted message key, a retryable
// flag and optional details. It travels to the agent as an error reply with the code -32000.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json.h"

namespace vaxo {

struct AgentMethodError {
    std::string code;
    std::string message_key;
    std::optional<std::string> details;  // compact JSON text, keys sorted
    bool retryable = false;

    static AgentMethodError make(std::string code, std::string message_key, bool retryable);
    // The same error with `details` set to the compact text of `value` (replacing earlier details).
    AgentMethodError with_details(const Json &value) const;

    bool operator==(const AgentMethodError &) const = default;
};

// Any failure of the agent database: the database's own message never reaches the agent.
AgentMethodError db_error();

// Either a value or an AgentMethodError.
template <typename T>
class [[nodiscard]] AgentResult {
public:
    AgentResult(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    AgentResult(AgentMethodError error) : m_value(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, AgentMethodError>)
    AgentResult(U &&value) : m_value(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return m_value.index() == 0; }
    bool is_error() const { return !ok(); }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(m_value); }
    const T &value() const & { return std::get<0>(m_value); }
    T release_value() { return std::get<0>(std::move(m_value)); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    const AgentMethodError &error() const { return std::get<1>(m_value); }
    AgentMethodError release_error() { return std::get<1>(std::move(m_value)); }

private:
    std::variant<T, AgentMethodError> m_value;
};

template <>
class [[nodiscard]] AgentResult<void> {
public:
    AgentResult() = default;
    AgentResult(AgentMethodError error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    void release_value() {}

    const AgentMethodError &error() const { return *m_error; }
    AgentMethodError release_error() { return std::move(*m_error); }

private:
    std::optional<AgentMethodError> m_error;
};

}  // namespace vaxo

// Evaluates an AgentResult; on failure returns its error from the enclosing function.
#define AGENT_TRY(expr)                                  \
    __extension__({                                      \
        auto _vaxo_agent_try = (expr);                   \
        if (_vaxo_agent_try.is_error())                  \
            return _vaxo_agent_try.release_error();      \
        _vaxo_agent_try.release_value();                 \
    })
