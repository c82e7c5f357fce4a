#include "QDXInstaller/src/Flows/SplitWideString.h"

namespace Installer {

std::vector<std::wstring> SplitWideString(const std::wstring& text, char separator, bool skipEmpty) {
    std::vector<std::wstring> pieces;
    if (text.empty()) return pieces;
    const wchar_t wideSeparator = static_cast<wchar_t>(static_cast<unsigned char>(separator));
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(wideSeparator, begin);
        std::wstring piece = text.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
        if (!skipEmpty || !piece.empty()) pieces.push_back(std::move(piece));
        if (end == std::wstring::npos) break;
        begin = end + 1;
    }
    return pieces;
}

}  // namespace Installer
