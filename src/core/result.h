#pragma once
// Failures travel as values: Result<T> holds either a T or one error text.
// TRY(expr) returns the error of a failed Result from the enclosing function.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vaxo {

struct Error {
    std::string text;
};

inline Error make_error(std::string text) { return Error{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Error>)
    Result(U &&value) : m_value(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return m_value.index() == 0; }
    bool is_error() const { return !ok(); }
    explicit operator bool() const { return ok(); }

    T &value() & { return std::get<0>(m_value); }
    const T &value() const & { return std::get<0>(m_value); }
    T &&value() && { return std::get<0>(std::move(m_value)); }
    T release_value() { return std::get<0>(std::move(m_value)); }

    const std::string &error() const { return std::get<1>(m_value).text; }
    Error release_error() { return std::get<1>(std::move(m_value)); }

    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    T value_or(T fallback) const & { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> m_value;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return ok(); }

    const std::string &error() const { return m_error->text; }
    Error release_error() { return std::move(*m_error); }
    void release_value() {}

private:
    std::optional<Error> m_error;
};

using Status = Result<void>;

}  // namespace vaxo

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
#define TRY(expr)                                              \
    __extension__({                                                         \
        auto _vaxo_try_result = (expr);                        \
        if (_vaxo_try_result.is_error())                       \
            return _vaxo_try_result.release_error();           \
        _vaxo_try_result.release_value();                      \
    })
