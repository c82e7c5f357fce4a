#include "roost-sdk/ctp/setting_manager.h"

#include "roost-sdk/ctp/units_receiver.h"

#include "platform/core/ExecutableImage.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/Utf16Units.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace ctp::framework::v1 {
namespace {

// The text that count little-endian UTF-16 units stand for. Without surrogates every unit is one character; the
// text then grows by chunks widened on the stack, so its storage is written once, not zeroed first.
std::wstring text_of_units(const std::uint8_t* bytes, std::size_t count) {
    std::wstring text;
    text.reserve(count);
    bool surrogates = false;
    wchar_t chunk[1024];
    for (std::size_t at = 0; at < count;) {
        const std::size_t size = std::min(count - at, std::size(chunk));
        surrogates = !platform::Le16ToWideChecked(bytes + 2 * at, size, chunk) || surrogates;
        text.append(chunk, size);
        at += size;
    }
    if (!surrogates) return text;
    std::u16string all(count, u'\0');
    if (count > 0) std::memcpy(all.data(), bytes, 2 * count);
    return platform::Utf16ToWide(all);
}

// Receives UTF-16 bytes, two a unit: decoded straight from the answer when the client hands them over, or else
// copied into storage the bytes overwrite at once (so it is not zeroed first).
class setting_value_impl final : public detail::units_receiver {
public:
    std::pair<void*, std::size_t> make_room(std::size_t bytes) override {
        count_ = bytes / 2;
        units_.reset(count_ == 0 ? nullptr : new char16_t[count_]);
        return {units_.get(), count_ * 2};
    }
    void take_bytes(std::span<const std::uint8_t> bytes) override {
        units_.reset();
        count_ = 0;
        text_ = text_of_units(bytes.data(), bytes.size() / 2);
    }
    std::wstring take() {
        if (!units_) return std::move(text_);
        return text_of_units(reinterpret_cast<const std::uint8_t*>(units_.get()), count_);
    }

private:
    std::unique_ptr<char16_t[]> units_;
    std::size_t count_ = 0;
    std::wstring text_;
};

std::vector<std::uint8_t> text_bytes(std::wstring_view text) { return platform::WideToUtf16LeBytes(text); }

}  // namespace

setting_result<std::wstring> setting_manager::get_wstring(std::wstring_view name, std::uint32_t) {
    setting_value_impl receiver;
    const std::int32_t code = get_setting(platform::ExecutableImageBase(), name, setting_kind_text, receiver, -1);
    return {to_error_code(code), receiver.take()};
}

std::error_code setting_manager::remove(std::wstring_view name, std::uint64_t options) {
    return to_error_code(set_setting(platform::ExecutableImageBase(), name, setting_kind_none, options, {}));
}

std::error_code setting_manager::set_string(std::wstring_view name, std::wstring_view text, std::uint64_t options) {
    const std::vector<std::uint8_t> bytes = text_bytes(text);
    return to_error_code(set_setting(platform::ExecutableImageBase(), name, setting_kind_text, options, bytes));
}

}  // namespace ctp::framework::v1
