#pragma once

// An expected-like result: either a value or an error, never both. Module boundaries
// report failures through it instead of throwing, so a caller sees every failure in
// the signature it calls.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace kl {

// Wraps an error so that Result<T, E> can be built from it even when T and E are the
// same type (Result<std::string, std::string> is common for host commands).
template <class E>
struct Failure {
    E error;
};

template <class E>
[[nodiscard]] Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using ValueType = T;
    using ErrorType = E;

    Result(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    requires(std::is_constructible_v<E, U>) Result(Failure<U> failure)
        : m_storage(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return m_storage.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_storage);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_storage);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_storage));
    }
    E& error() & {
        assert(!ok());
        return std::get<1>(m_storage);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(m_storage);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(m_storage));
    }

    T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    bool operator==(const Result&) const = default;

private:
    std::variant<T, E> m_storage;
};

// A result that carries no value on success.
struct Ok {
    bool operator==(const Ok&) const = default;
};

template <class E>
using Status = Result<Ok, E>;

}  // namespace kl
