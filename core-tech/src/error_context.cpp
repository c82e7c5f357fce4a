/*
 * Collects key, value and source location entries that describe an error, and renders them as
 * text. The add overloads wrap their argument in a numbered variant alternative and pass through
 * append, which stores the key text in one vector and an entry viewing it in another.
 * format_context_text later walks the entries and formats each value by its alternative number.
 * Adding, cloning and rendering the text do not throw: they return an error code, a null pointer
 * or a shorter text instead.
 */
#include "core_tech/error_context.h"

#include "core_tech/error_category.h"
#include "core_tech/format.h"
#include "platform/text/Utf8Codec.h"

#include <new>
#include <vector>

namespace core_tech::v1 {
namespace {

// Key texts are given heap storage before they are assigned, so their characters never live inside the string
// object and keep their address when the vector moves the strings: the entries' key views stay valid.
constexpr std::size_t key_heap_capacity = 17;

// Must be called from within a catch handler, because a bare throw without a current exception
// ends the process. Exceptions other than the two named kinds, such as std::length_error, become
// "interrupted".
std::error_code error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return make_generic_error(std::errc::not_enough_memory);
    } catch (const std::system_error& e) {
        return e.code();
    } catch (...) {
        return make_generic_error(std::errc::interrupted);
    }
}

class error_context_interface_impl final : public error_context_interface {
public:
    error_context_interface_impl() = default;

    // The span points into the vector, so a later add can invalidate it.
    std::span<context_entry> entries() noexcept override { return entries_; }
    std::span<const context_entry> entries() const noexcept override { return entries_; }

    // The alternative is chosen by number, and format_context_value switches on the same numbers,
    // so both must change together. The value is built inside the lambda, which append runs within
    // its try block; a failed allocation thus becomes an error code.
    std::error_code add(std::string_view key, source_location where, deferred_value value) noexcept override {
        return append(key, where, [&] { return context_value(std::in_place_index<6>, std::move(value)); });
    }
    std::error_code add(std::string_view key, source_location where, double value) noexcept override {
        return append(key, where, [&] { return context_value(std::in_place_index<3>, value); });
    }
    std::error_code add(std::string_view key, source_location where, std::uint64_t value) noexcept override {
        return append(key, where, [&] { return context_value(std::in_place_index<2>, value); });
    }
    std::error_code add(std::string_view key, source_location where, std::int64_t value) noexcept override {
        return append(key, where, [&] { return context_value(std::in_place_index<1>, value); });
    }
    std::error_code add(std::string_view key, source_location where, std::wstring&& value) noexcept override {
        return append(key, where, [&] { return context_value(std::in_place_index<5>, std::move(value)); });
    }
    // Copies the text, so the caller's buffer need not outlive the call; the rvalue overload above
    // moves it instead.
    std::error_code add(std::string_view key, source_location where, std::wstring_view value) noexcept override {
        return append(key, where, [&] { return context_value(std::in_place_index<5>, std::wstring(value)); });
    }
    std::error_code add(std::string_view key, source_location where, std::string&& value) noexcept override {
        return append(key, where, [&] { return context_value(std::in_place_index<4>, std::move(value)); });
    }
    std::error_code add(std::string_view key, source_location where, std::string_view value) noexcept override {
        return append(key, where, [&] { return context_value(std::in_place_index<4>, std::string(value)); });
    }

    // Returns null when memory runs out, so the caller has to check the result.
    std::unique_ptr<error_context_interface> clone() const noexcept override {
        try {
            auto copy = std::make_unique<error_context_interface_impl>();
            copy->keys_.reserve(keys_.size());
            copy->entries_.reserve(entries_.size());
            for (const context_entry& entry : entries_) {
                // The key is stored again in the copy. Copying the entry as it is would leave its
                // view pointing at the original's strings, which may be destroyed first.
                copy->entries_.push_back({entry.value, copy->store_key(entry.key), entry.where});
            }
            return copy;
        } catch (...) {
            // Part of the log layer, which cannot log its own failures: a report without the copy lacks the context.
            return nullptr;
        }
    }

private:
    // Returns a view of the stored copy, not of the argument. A 4-character key reserves 17
    // characters and a 40-character key reserves 40.
    std::string_view store_key(std::string_view key) {
        std::string stored;
        stored.reserve(key.size() < key_heap_capacity ? key_heap_capacity : key.size());
        stored.assign(key);
        keys_.push_back(std::move(stored));
        return keys_.back();
    }

    template <typename MakeValue>
    std::error_code append(std::string_view key, source_location where, MakeValue make_value) noexcept {
        const std::size_t keys_before = keys_.size();
        try {
            // Built first, so that a failure here leaves nothing to undo.
            context_value value = make_value();
            entries_.reserve(entries_.size() + 1);  // after this the push_back below cannot fail
            const std::string_view stored_key = store_key(key);
            entries_.push_back({std::move(value), stored_key, where});
            return success_code();
        } catch (...) {
            // Drops the key if it was already stored; if the failure came earlier, the size is
            // unchanged and this does nothing.
            keys_.resize(keys_before);  // no entry, no key
            return error_from_current_exception();
        }
    }

    std::vector<std::string> keys_;
    std::vector<context_entry> entries_;
};

}  // namespace

// Unlike clone, this lets std::bad_alloc reach the caller.
std::unique_ptr<error_context_interface> make_error_context() {
    return std::make_unique<error_context_interface_impl>();
}

std::wstring format_context_value(const context_value& value) {
    switch (value.index()) {
        case 0: return L"{monostate}";
        case 1: return format_wide(L"%lld", static_cast<long long>(std::get<1>(value)));
        case 2: return format_wide(L"%llu", static_cast<unsigned long long>(std::get<2>(value)));
        case 3: return format_wide(L"%f", std::get<3>(value));
        case 4: {
            // Decoded whole, as "%.*hs" would be, but without stopping at an embedded NUL.
            const std::string& text = std::get<4>(value);
            std::wstring wide;
            wide.reserve(text.size());
            // The loop has no increment of its own: DecodeUtf8 advances pos past the bytes it
            // used. A two-byte sequence yields one character, so the byte count reserved above is
            // enough.
            for (std::size_t pos = 0; pos < text.size();) {
                wide.push_back(static_cast<wchar_t>(platform::DecodeUtf8(text.data(), text.size(), pos)));
            }
            return wide;
        }
        case 5: return std::get<5>(value);
        case 6: {
            const deferred_value& deferred = std::get<6>(value);
            const deferred_value_describer* describer = deferred.describer();
            // Without a describer only the number is known: code 5 gives "[:0x5] ".
            if (describer == nullptr) return format_wide(L"[%hs:0x%llx] %ls", "", deferred.code(), L"");
            // The text is produced only now, so a deferred value that is never printed does not
            // cost a lookup.
            const std::wstring text = describer->text(deferred);
            return format_wide(L"[%hs:0x%llx] %ls", describer->name(), static_cast<unsigned long long>(deferred.code()),
                               text.c_str());
        }
        // Reached by a variant left without a value after an exception; format_context_text
        // catches the throw.
        default: throw std::bad_variant_access();
    }
}

std::wstring format_context_text(const error_context_interface* context) noexcept {
    return format_context_text(context, {});
}

// Puts each entry on its own line ahead of the suffix: a first entry with key "path" and value "a"
// gives a line break and then "[0] 'path'='a'". A null or empty context gives the suffix alone.
std::wstring format_context_text(const error_context_interface* context, std::wstring_view suffix) noexcept {
    try {
        std::wstring text;
        if (context != nullptr && !context->entries().empty()) {
            const auto entries = context->entries();
            // 32 characters per entry is only an estimate to save reallocations; longer entries
            // make the string grow.
            text.reserve(entries.size() * 32);
            int index = 0;
            for (const context_entry& entry : entries) {
                const std::wstring value = format_context_value(entry.value);
                // The key is a view, so its length is passed along instead of relying on a
                // terminator.
                append_format_wide(text, L"\n[%d] '%.*hs'='%ls'", index++, static_cast<int>(entry.key.size()),
                                   entry.key.data(), value.c_str());
            }
        }
        text.append(suffix);
        return text;
    } catch (...) {
        // Part of the log layer: without memory for the context the text is the suffix alone.
        try {
            // This copy can fail as well, and then an empty string, which needs no allocation, is
            // returned.
            return std::wstring(suffix);
        } catch (...) {
            return {};
        }
    }
}

}  // namespace core_tech::v1
