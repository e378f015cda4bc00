// result.h — failures as values across a module's edge.
//
// A `Result<T>` holds either the value or the failure text, which is the system's own human-readable message
// (the same text that ends up in an IPC answer or a log line). Modules never let exceptions cross their edge.
// `Result<T, E>` carries a failure of another type where a caller must tell failures apart (the descriptor walk's
// `Stop`); `error()` is then that value, while for the default `Failure` it is the text.
//
// `TRY(expr)` takes the value out of a result, or returns its failure from the enclosing function. It is a
// statement expression (g++ and clang have them), so it works inside any expression; it consumes its operand and
// cannot be used inside a coroutine.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

struct Failure {
    std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// An error's display text, nothing added.
inline std::string err(const std::exception& e) { return e.what(); }
inline std::string err(const std::error_code& e) { return e.message(); }
inline std::string err(const Failure& f) { return f.text; }

template <class T, class E = Failure>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }

    decltype(auto) error() const {
        if constexpr (std::is_same_v<E, Failure>) {
            return (std::get<1>(v_).text);
        } else {
            return (std::get<1>(v_));
        }
    }
    E failure() && { return std::get<1>(std::move(v_)); }
    // The value by value, for TRY: a statement expression must not hand out a reference into its own temporary.
    T take() && { return std::get<0>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(E failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }

    decltype(auto) error() const {
        if constexpr (std::is_same_v<E, Failure>) {
            return (failure_->text);
        } else {
            return (*failure_);
        }
    }
    E failure() && { return std::move(*failure_); }
    void take() && {}

private:
    std::optional<E> failure_;
};

}  // namespace common

using common::Result;

#define TRY(...)                                                        \
    ({                                                                  \
        auto&& try_result_ = (__VA_ARGS__);                             \
        if (!try_result_.ok()) return std::move(try_result_).failure(); \
        std::move(try_result_).take();                                  \
    })
