#include "roost-sdk/ctp/setting_manager.h"

#include "platform/ExecutableImage.h"
#include "platform/TextEncoding.h"

#include <vector>

namespace ctp::framework::v1 {
namespace {

// Receives UTF-16 bytes into a string of 16-bit units, two bytes a unit.
class setting_value_impl final : public setting_value {
public:
    std::pair<void*, std::size_t> make_room(std::size_t bytes) override {
        const std::size_t units = bytes / 2;
        if (units_.size() < units) units_.resize(units, u'\0');
        return {units_.data(), units_.size() * 2};
    }
    std::wstring take() { return platform::Utf16ToWide(units_); }

private:
    std::u16string units_;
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
