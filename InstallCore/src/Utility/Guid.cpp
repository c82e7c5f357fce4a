#include "InstallCore/src/Utility/Guid.h"

#include <cstddef>

namespace InstallCore {
namespace {

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

// Byte order of the text form: Data1 (4 bytes), Data2 (2), Data3 (2), then Data4[0..1] and Data4[2..7].
void PutHex(wchar_t*& out, std::uint64_t value, int digits) noexcept {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        *out++ = kHexDigits[(value >> shift) & 0xF];
    }
}

int HexValue(wchar_t c) noexcept {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

bool ReadHex(const wchar_t*& in, int digits, std::uint64_t& value) noexcept {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = HexValue(*in);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
        ++in;
    }
    return true;
}

}  // namespace

int StringFromGUID2(const GUID& guid, wchar_t* buffer, int bufferLength) noexcept {
    if (buffer == nullptr || bufferLength < kGuidStringLength) {
        return 0;
    }
    wchar_t* out = buffer;
    *out++ = L'{';
    PutHex(out, guid.Data1, 8);
    *out++ = L'-';
    PutHex(out, guid.Data2, 4);
    *out++ = L'-';
    PutHex(out, guid.Data3, 4);
    *out++ = L'-';
    PutHex(out, guid.Data4[0], 2);
    PutHex(out, guid.Data4[1], 2);
    *out++ = L'-';
    for (int i = 2; i < 8; ++i) {
        PutHex(out, guid.Data4[i], 2);
    }
    *out++ = L'}';
    *out = L'\0';
    return kGuidStringLength;
}

platform::HRESULT CLSIDFromString(const wchar_t* text, GUID* guid) noexcept {
    if (text == nullptr || guid == nullptr) {
        return CO_E_CLASSSTRING;
    }
    const wchar_t* in = text;
    GUID parsed;
    std::uint64_t value = 0;
    if (*in++ != L'{' || !ReadHex(in, 8, value)) return CO_E_CLASSSTRING;
    parsed.Data1 = static_cast<std::uint32_t>(value);
    if (*in++ != L'-' || !ReadHex(in, 4, value)) return CO_E_CLASSSTRING;
    parsed.Data2 = static_cast<std::uint16_t>(value);
    if (*in++ != L'-' || !ReadHex(in, 4, value)) return CO_E_CLASSSTRING;
    parsed.Data3 = static_cast<std::uint16_t>(value);
    if (*in++ != L'-') return CO_E_CLASSSTRING;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == 2 && *in++ != L'-') return CO_E_CLASSSTRING;
        if (!ReadHex(in, 2, value)) return CO_E_CLASSSTRING;
        parsed.Data4[i] = static_cast<std::uint8_t>(value);
    }
    if (*in++ != L'}' || *in != L'\0') return CO_E_CLASSSTRING;
    *guid = parsed;
    return 0;
}

}  // namespace InstallCore
