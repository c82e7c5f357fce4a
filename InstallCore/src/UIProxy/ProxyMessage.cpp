#include "InstallCore/src/UIProxy/ProxyMessage.h"

#include "Integration/core_log.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <string_view>

namespace InstallCore {

bool ProxyMessage::CarriesText(std::uint8_t kind, Direction direction) noexcept {
    if (direction == Direction::ToHost) return kind == kInvokeScriptAsync || kind == kEnableClose;
    return kind == kScriptNotify;
}

ProxyMessage ProxyMessage::Build(std::uint8_t kind, std::wstring_view text, Direction direction) {
    ProxyMessage message;
    message.kind = kind;
    if (!CarriesText(kind, direction)) {
        message.bytes.push_back(kind);
        return message;
    }
    message.text.assign(text.substr(0, text.find(L'\0')));
    const std::string encoded = platform::WideToUtf8(message.text);
    message.bytes.resize(1 + encoded.size() + 1);
    message.bytes.front() = kind;
    std::copy(encoded.begin(), encoded.end(), message.bytes.begin() + 1);
    message.bytes.back() = 0;
    return message;
}

std::wstring ProxyMessage::DecodeText(const MoveVector<unsigned char>& bytes) {
    if (bytes.size() <= 1) {
        CORE_LOG(4, L"Invalid payload");
        return {};
    }
    std::wstring text = platform::Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

}  // namespace InstallCore
