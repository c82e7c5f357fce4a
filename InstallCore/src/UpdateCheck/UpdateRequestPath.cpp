#include "InstallCore/src/UpdateCheck/UpdateRequestPath.h"

#include "InstallCore/src/Utility/FileSystem/TextConversion.h"

namespace InstallCore {
namespace {

constexpr const wchar_t* kRequestPathPrefix = L"hearth/1.0.0.0/?reqtype=";

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void AppendParameter(std::wstring& path, const std::wstring& name, const std::wstring& value) {
    path += L'&';
    path += PercentEncodeQueryText(name);
    path += L'=';
    path += PercentEncodeQueryText(value);
}

}  // namespace

std::wstring PercentEncodeQueryText(const std::wstring& text) {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring encoded;
    for (const char byte : WideToUtf8(text)) {
        const auto c = static_cast<unsigned char>(byte);
        if (IsUnreserved(c)) {
            encoded.push_back(static_cast<wchar_t>(c));
        } else {
            encoded.push_back(L'%');
            encoded.push_back(kDigits[c >> 4]);
            encoded.push_back(kDigits[c & 0x0F]);
        }
    }
    return encoded;
}

std::wstring BuildUpdateRequestPath(const std::wstring& requestType, const UpdateParameters& parameters,
                                    const std::wstring& osVersion, const std::wstring& osBits) {
    std::wstring path = kRequestPathPrefix;
    path += PercentEncodeQueryText(requestType);
    for (const auto& [name, value] : parameters) AppendParameter(path, name, value);
    AppendParameter(path, L"os", osVersion);
    AppendParameter(path, L"ost", osBits);
    return path;
}

}  // namespace InstallCore
