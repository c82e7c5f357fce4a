#pragma once

#include <cstdint>
#include <memory>
#include "core_tech/source_location.h"
#include <string_view>
#include <system_error>

namespace core_tech::v1 {

class error_context_interface;

// The error record of an outcome: a code, its category and an optional owned list of context entries.
// Moving takes the context over (the source keeps code and category, without context); copying clones the
// context, and a copy whose clone failed has none.
class outcome_error_type {
public:
    outcome_error_type(std::error_code code) noexcept;  // NOLINT: an error code is an error record without context
    outcome_error_type(int code, const std::error_category& category) noexcept;
    outcome_error_type(std::error_code code, std::unique_ptr<error_context_interface> context) noexcept;
    outcome_error_type(const outcome_error_type& other) noexcept;
    outcome_error_type(outcome_error_type&& other) noexcept;
    outcome_error_type& operator=(const outcome_error_type& other) noexcept;
    outcome_error_type& operator=(outcome_error_type&& other) noexcept;
    ~outcome_error_type();

    std::int32_t code() const noexcept { return code_; }
    const std::error_category& category() const noexcept { return *category_; }
    std::error_code error_code() const noexcept { return {code_, *category_}; }
    operator std::error_code() const noexcept { return error_code(); }  // NOLINT: the record is a code plus context

    error_context_interface* context() const noexcept { return context_.get(); }
    // The context, created empty when the record has none yet. Throws std::bad_alloc.
    error_context_interface& ensure_context();
    std::unique_ptr<error_context_interface> release_context() noexcept;

    // Appends a narrow text entry (creating the context first); a failure to add is ignored, the record is
    // returned for chaining.
    outcome_error_type& add_context(std::string_view key, std::string_view value,
                                    source_location where = source_location::current()) noexcept;

private:
    std::int32_t code_;
    const std::error_category* category_;
    std::unique_ptr<error_context_interface> context_;
};

// Throws the record as std::system_error: its what() is the context text (characters above 0x7F as blanks), ": "
// and the category's message, or the message alone when there is no context entry.
[[noreturn]] void throw_outcome_error(const outcome_error_type& record);

}  // namespace core_tech::v1
