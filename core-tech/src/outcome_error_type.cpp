#include "core_tech/outcome_error_type.h"

#include "core_tech/error_context.h"

#include <string>

namespace core_tech::v1 {

outcome_error_type::outcome_error_type(std::error_code code) noexcept
    : code_(code.value()), category_(&code.category()) {}

outcome_error_type::outcome_error_type(int code, const std::error_category& category) noexcept
    : code_(code), category_(&category) {}

outcome_error_type::outcome_error_type(std::error_code code, std::unique_ptr<error_context_interface> context) noexcept
    : code_(code.value()), category_(&code.category()), context_(std::move(context)) {}

outcome_error_type::outcome_error_type(const outcome_error_type& other) noexcept
    : code_(other.code_), category_(other.category_), context_(other.context_ ? other.context_->clone() : nullptr) {}

outcome_error_type::outcome_error_type(outcome_error_type&& other) noexcept
    : code_(other.code_), category_(other.category_), context_(std::move(other.context_)) {}

outcome_error_type& outcome_error_type::operator=(const outcome_error_type& other) noexcept {
    if (this != &other) {
        code_ = other.code_;
        category_ = other.category_;
        context_ = other.context_ ? other.context_->clone() : nullptr;
    }
    return *this;
}

outcome_error_type& outcome_error_type::operator=(outcome_error_type&& other) noexcept {
    if (this != &other) {
        code_ = other.code_;
        category_ = other.category_;
        // The new context is in place before the old one is deleted.
        context_ = std::move(other.context_);
    }
    return *this;
}

outcome_error_type::~outcome_error_type() = default;

std::unique_ptr<error_context_interface> outcome_error_type::release_context() noexcept { return std::move(context_); }

error_context_interface& outcome_error_type::ensure_context() {
    if (!context_) context_ = make_error_context();
    return *context_;
}

outcome_error_type& outcome_error_type::add_context(std::string_view key, std::string_view value,
                                                    source_location where) noexcept {
    try {
        (void)ensure_context().add(key, where, value);
    } catch (...) {
        // Without memory for the context the report simply lacks the entry.
    }
    return *this;
}

void throw_outcome_error(const outcome_error_type& record) {
    const std::wstring text = format_context_text(record.context());
    std::string narrow;
    narrow.reserve(text.size());
    for (const wchar_t c : text) narrow.push_back(static_cast<std::uint32_t>(c) > 0x7F ? ' ' : static_cast<char>(c));
    // std::system_error puts ": " between a given text and the message, so an empty text is not given at all.
    if (narrow.empty()) throw std::system_error(record.error_code());
    throw std::system_error(record.error_code(), narrow);
}

}  // namespace core_tech::v1
