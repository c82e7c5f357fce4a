#pragma once

#include "core_tech/outcome_error_type.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

namespace core_tech::v1 {

namespace detail {
inline constexpr std::uint8_t outcome_has_error = 0;
inline constexpr std::uint8_t outcome_has_value = 1;
inline constexpr std::uint8_t outcome_empty = 255;

struct outcome_void_value {};

// Source lines of the two empty-state assertion sites (lvalue and rvalue access).
inline constexpr std::int32_t outcome_assert_line_lvalue = 663;
inline constexpr std::int32_t outcome_assert_line_rvalue = 707;

// Reports the assertion "m_has_value == detail::outcome_has_error" (source `outcome`) and ends the process.
[[noreturn]] void outcome_state_assertion(std::int32_t line) noexcept;
}  // namespace detail

// A value of type T or an error record. The state byte follows the storage: 1 = value, 0 = error, 255 = empty
// (only while an assignment swaps one alternative for the other; it stays empty when constructing the new one
// throws). Building an outcome allocates nothing beyond what T allocates.
template <typename T>
class [[nodiscard]] outcome {
    using stored_type = std::conditional_t<std::is_void_v<T>, detail::outcome_void_value, T>;

    template <typename U>
    static constexpr bool is_value_argument = !std::is_void_v<T> && std::is_constructible_v<stored_type, U&&> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, outcome> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, outcome_error_type> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, std::error_code> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>;

public:
    using value_type = T;

    // outcome<void>: success.
    outcome() noexcept requires std::is_void_v<T> : m_has_value(detail::outcome_has_value) {
        ::new (static_cast<void*>(&value_)) stored_type();
    }

    // Implicit, like T itself, so that a function returning an outcome can return its value.
    template <typename U = stored_type>
        requires is_value_argument<U>
    outcome(U&& value) noexcept(std::is_nothrow_constructible_v<stored_type, U&&>)  // NOLINT(google-explicit-constructor)
        : m_has_value(detail::outcome_empty) {
        ::new (static_cast<void*>(&value_)) stored_type(std::forward<U>(value));
        m_has_value = detail::outcome_has_value;
    }

    template <typename... Args>
    explicit outcome(std::in_place_t, Args&&... args) : m_has_value(detail::outcome_empty) {
        ::new (static_cast<void*>(&value_)) stored_type(std::forward<Args>(args)...);
        m_has_value = detail::outcome_has_value;
    }

    outcome(outcome_error_type&& error) noexcept : m_has_value(detail::outcome_has_error) {  // NOLINT
        ::new (static_cast<void*>(&error_)) outcome_error_type(std::move(error));
    }
    outcome(const outcome_error_type& error) noexcept : m_has_value(detail::outcome_has_error) {  // NOLINT
        ::new (static_cast<void*>(&error_)) outcome_error_type(error);
    }
    outcome(std::error_code error) noexcept : m_has_value(detail::outcome_has_error) {  // NOLINT
        ::new (static_cast<void*>(&error_)) outcome_error_type(error);
    }

    outcome(const outcome& other) requires std::is_copy_constructible_v<stored_type>
        : m_has_value(detail::outcome_empty) {
        construct_from(other);
    }
    outcome(outcome&& other) noexcept(std::is_nothrow_move_constructible_v<stored_type>)
        : m_has_value(detail::outcome_empty) {
        construct_from(std::move(other));
    }

    outcome& operator=(const outcome& other)
        requires(std::is_copy_constructible_v<stored_type> && std::is_copy_assignable_v<stored_type>)
    {
        if (this != &other) assign_from(other);
        return *this;
    }
    outcome& operator=(outcome&& other) noexcept(std::is_nothrow_move_constructible_v<stored_type> &&
                                                 std::is_nothrow_move_assignable_v<stored_type>) {
        if (this != &other) assign_from(std::move(other));
        return *this;
    }

    ~outcome() { destroy(); }

    bool has_value() const noexcept { return m_has_value == detail::outcome_has_value; }
    explicit operator bool() const noexcept { return has_value(); }

    // The stored code in the error state; {0, system category} otherwise. Never fails.
    std::error_code error() const noexcept {
        if (m_has_value == detail::outcome_has_error) return error_.error_code();
        return {0, std::system_category()};
    }

    // The value; throws std::system_error in the error state; ends the process in the empty state.
    decltype(auto) value() & {
        check_value(detail::outcome_assert_line_lvalue);
        if constexpr (!std::is_void_v<T>) return static_cast<T&>(value_);
    }
    decltype(auto) value() const& {
        check_value(detail::outcome_assert_line_lvalue);
        if constexpr (!std::is_void_v<T>) return static_cast<const T&>(value_);
    }
    decltype(auto) value() && {
        check_value(detail::outcome_assert_line_rvalue);
        if constexpr (!std::is_void_v<T>) return static_cast<T&&>(value_);
    }
    decltype(auto) operator*() & { return value(); }
    decltype(auto) operator*() const& { return value(); }
    decltype(auto) operator*() && { return std::move(*this).value(); }
    auto* operator->() requires(!std::is_void_v<T>) { return &value(); }
    const auto* operator->() const requires(!std::is_void_v<T>) { return &value(); }

    // The error record (to add context or to pass it on). Only the error state has one; asking another state is a
    // programming error that ends the process.
    outcome_error_type& error_record() & {
        if (m_has_value != detail::outcome_has_error) {
            detail::outcome_state_assertion(detail::outcome_assert_line_lvalue);
        }
        return error_;
    }
    const outcome_error_type& error_record() const& {
        if (m_has_value != detail::outcome_has_error) {
            detail::outcome_state_assertion(detail::outcome_assert_line_lvalue);
        }
        return error_;
    }
    outcome_error_type&& error_record() && {
        if (m_has_value != detail::outcome_has_error) {
            detail::outcome_state_assertion(detail::outcome_assert_line_rvalue);
        }
        return std::move(error_);
    }

    // The raw state byte, for tests and diagnostics.
    std::uint8_t state() const noexcept { return m_has_value; }

private:
    void check_value(std::int32_t assertion_line) const {
        if (m_has_value == detail::outcome_has_value) return;
        if (m_has_value == detail::outcome_has_error) throw_outcome_error(error_);
        detail::outcome_state_assertion(assertion_line);
    }

    void destroy() noexcept {
        if (m_has_value == detail::outcome_has_value) {
            value_.~stored_type();
        } else if (m_has_value == detail::outcome_has_error) {
            error_.~outcome_error_type();
        }
        m_has_value = detail::outcome_empty;
    }

    template <typename Other>
    void construct_from(Other&& other) {
        if (other.m_has_value == detail::outcome_has_value) {
            ::new (static_cast<void*>(&value_)) stored_type(std::forward<Other>(other).value_);
            m_has_value = detail::outcome_has_value;
        } else if (other.m_has_value == detail::outcome_has_error) {
            ::new (static_cast<void*>(&error_)) outcome_error_type(std::forward<Other>(other).error_);
            m_has_value = detail::outcome_has_error;
        }
    }

    // Same states assign in place; different states destroy the old alternative, pass through the empty state and
    // construct the new one.
    template <typename Other>
    void assign_from(Other&& other) {
        if (m_has_value == detail::outcome_has_value && other.m_has_value == detail::outcome_has_value) {
            value_ = std::forward<Other>(other).value_;
        } else if (m_has_value == detail::outcome_has_error && other.m_has_value == detail::outcome_has_error) {
            error_ = std::forward<Other>(other).error_;
        } else {
            destroy();
            construct_from(std::forward<Other>(other));
        }
    }

    template <typename>
    friend class outcome;

    union {
        stored_type value_;
        outcome_error_type error_;
    };
    std::uint8_t m_has_value;
};

// A heap block of the given size that never throws: generic error 12 (not enough memory), without context, when
// the allocation fails.
outcome<std::unique_ptr<std::byte[]>> allocate_buffer(std::size_t bytes) noexcept;

}  // namespace core_tech::v1
