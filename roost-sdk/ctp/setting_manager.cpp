#include "roost-sdk/ctp/setting_manager.h"

#include "platform/ExecutableImage.h"
#include "platform/TextEncoding.h"
#include "platform/Utf16Units.h"

#include <memory>
#include <vector>

namespace ctp::framework::v1 {
namespace {

// Receives UTF-16 bytes, two a unit, into storage the bytes overwrite at once (so it is not zeroed first).
class setting_value_impl final : public setting_value {
public:
    std::pair<void*, std::size_t> make_room(std::size_t bytes) override {
        count_ = bytes / 2;
        units_.reset(count_ == 0 ? nullptr : new char16_t[count_]);
        return {units_.get(), count_ * 2};
    }
    std::wstring take() const {
        // Without surrogates every unit is one character.
        std::wstring text(count_, L'\0');
        if (platform::WidenUnits(units_.get(), count_, text.data())) return text;
        return platform::Utf16ToWide(std::u16string_view(units_.get(), count_));
    }

private:
    std::unique_ptr<char16_t[]> units_;
    std::size_t count_ = 0;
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
