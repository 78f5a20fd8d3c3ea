#pragma once
// Failures travel as values: Result<T, E> holds either a T or one error E. The default error is
// a text with an optional code; a subsystem whose callers read more (the agent's errors) names
// its own error type. TRY(expr) returns the error of a failed Result from the enclosing function.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vaxo {

struct Error {
    std::string text;
    // What callers decide by, whatever the text: a refusal's code ("OUTPUT_CONFLICT"), which its
    // text also begins with, or the code of a failure its readers tell apart (a store left
    // half-changed, a file too large); empty for the other failures of a step (a file, the
    // database, the system).
    std::string code;
};

inline Error make_error(std::string text) { return Error{std::move(text), {}}; }
// The failure of a step told within a larger one: `context` (the step, its object) is put before its
// text, and its code stays, so that whoever decides by the code decides the same however deep the
// failure was wrapped.
inline Error in_context(std::string_view context, Error failure) {
    failure.text.insert(0, context);
    return failure;
}
// A refusal with its code: the text reads "CODE: message", as the page shows it, and readers
// take the code from the field.
inline Error make_coded_error(std::string code, std::string_view message) {
    std::string text = code + ": ";
    text += message;
    return Error{std::move(text), std::move(code)};
}

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_value(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, E>)
    Result(U &&value) : m_value(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return m_value.index() == 0; }
    bool is_error() const { return !ok(); }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(m_value); }
    const T &value() const & { return std::get<0>(m_value); }
    T &&value() && { return std::get<0>(std::move(m_value)); }
    T release_value() { return std::get<0>(std::move(m_value)); }

    // The text of an Error; any other error type whole.
    const auto &error() const {
        if constexpr (std::is_same_v<E, Error>)
            return std::get<1>(m_value).text;
        else
            return std::get<1>(m_value);
    }
    // The whole error, its code with it.
    const E &failure() const { return std::get<1>(m_value); }
    E release_error() { return std::get<1>(std::move(m_value)); }

    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    T value_or(T fallback) const & { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> m_value;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return ok(); }

    const auto &error() const {
        if constexpr (std::is_same_v<E, Error>)
            return m_error->text;
        else
            return *m_error;
    }
    const E &failure() const { return *m_error; }
    E release_error() { return std::move(*m_error); }
    void release_value() {}

private:
    std::optional<E> m_error;
};

using Status = Result<void>;

// Drops a failure on purpose. `why` says why nothing is lost by it, for the reader: the step is
// best effort, a later step notices, or there is nobody left to tell.
template <typename T, typename E>
void ignore_failure(const Result<T, E> &, std::string_view why) {
    (void)why;
}

}  // namespace vaxo

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
#define TRY(expr)                                              \
    __extension__({                                                         \
        auto _vaxo_try_result = (expr);                        \
        if (_vaxo_try_result.is_error())                       \
            return _vaxo_try_result.release_error();           \
        _vaxo_try_result.release_value();                      \
    })
