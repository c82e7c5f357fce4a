#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include "core_tech/source_location.h"
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

// The context of an error record: an ordered list of key/value entries that describe a failure.
namespace core_tech::v1 {

class deferred_value;

// Describes a deferred value: its name and the wide text for its code.
class deferred_value_describer {
public:
    virtual ~deferred_value_describer() = default;
    virtual const char* name() const noexcept = 0;
    virtual std::wstring text(const deferred_value& value) const = 0;
};

// A value whose text is produced only when the entry is printed. The producer's state is shared, immutable, between
// copies, so a cloned context prints the same text.
class deferred_value {
public:
    deferred_value(std::shared_ptr<const void> state, std::uint64_t code,
                   const deferred_value_describer* describer) noexcept
        : state_(std::move(state)), code_(code), describer_(describer) {}

    const std::shared_ptr<const void>& state() const noexcept { return state_; }
    std::uint64_t code() const noexcept { return code_; }
    const deferred_value_describer* describer() const noexcept { return describer_; }

private:
    std::shared_ptr<const void> state_;
    std::uint64_t code_;
    const deferred_value_describer* describer_;
};

// Alternatives by index: 0 nothing, 1 signed, 2 unsigned, 3 double, 4 narrow text, 5 wide text, 6 deferred.
using context_value =
    std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, std::wstring, deferred_value>;

struct context_entry {
    context_value value;
    std::string_view key;  // points into the owning context's key storage
    source_location where;
};

class error_context_interface {
public:
    virtual ~error_context_interface() = default;

    virtual std::span<context_entry> entries() noexcept = 0;
    virtual std::span<const context_entry> entries() const noexcept = 0;

    // Each add copies the key, appends one entry and returns {0, system}; when anything inside fails (memory) no
    // entry is added and the failure's code is returned.
    virtual std::error_code add(std::string_view key, source_location where, deferred_value value) noexcept = 0;
    virtual std::error_code add(std::string_view key, source_location where, double value) noexcept = 0;
    virtual std::error_code add(std::string_view key, source_location where, std::uint64_t value) noexcept = 0;
    virtual std::error_code add(std::string_view key, source_location where, std::int64_t value) noexcept = 0;
    virtual std::error_code add(std::string_view key, source_location where, std::wstring&& value) noexcept = 0;
    virtual std::error_code add(std::string_view key, source_location where, std::wstring_view value) noexcept = 0;
    virtual std::error_code add(std::string_view key, source_location where, std::string&& value) noexcept = 0;
    virtual std::error_code add(std::string_view key, source_location where, std::string_view value) noexcept = 0;

    // An independent copy of every key and entry; null when copying fails. Never throws.
    virtual std::unique_ptr<error_context_interface> clone() const noexcept = 0;
};

// A new, empty context. Throws std::bad_alloc.
std::unique_ptr<error_context_interface> make_error_context();

// "\n[i] 'key'='value'" for every entry i; empty without a context or entries, and when building the text fails.
std::wstring format_context_text(const error_context_interface* context) noexcept;
// The same followed by suffix; without entries the suffix alone.
std::wstring format_context_text(const error_context_interface* context, std::wstring_view suffix) noexcept;

// The text of one value. Throws (std::bad_alloc; std::bad_variant_access for a value without an alternative).
std::wstring format_context_value(const context_value& value);

}  // namespace core_tech::v1
