#include "InstallCore/src/Utility/StringUtilities.h"

namespace InstallCore {

void LowerCaseInPlace(std::string& text) noexcept {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

void LowerCaseWideInPlace(std::wstring& text) noexcept {
    for (wchar_t& c : text) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
}

std::vector<std::wstring> SplitVersionString(const std::wstring& version) {
    std::vector<std::wstring> pieces;
    if (version.empty()) return pieces;
    std::wstring::size_type start = 0;
    while (true) {
        const auto dot = version.find(L'.', start);
        if (dot == std::wstring::npos) {
            pieces.emplace_back(version, start);
            return pieces;
        }
        pieces.emplace_back(version, start, dot - start);
        start = dot + 1;
    }
}

}  // namespace InstallCore
