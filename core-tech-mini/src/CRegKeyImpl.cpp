#include "core-tech-mini/Registry/CRegKeyImpl.h"

#include "platform/TextEncoding.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <vector>

namespace CoreTech_mini::internal {
namespace {

using namespace platform;

std::wstring FormatGuid(const GUID& g) {
    wchar_t text[39];
    std::swprintf(text, 39, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool ParseGuid(const std::wstring& text, GUID& g) {
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
    unsigned value[11];
    for (std::size_t k = 1; k < 37; ++k) {
        const bool hyphen = k == 9 || k == 14 || k == 19 || k == 24;
        if (hyphen ? text[k] != L'-' : !std::iswxdigit(text[k])) return false;
    }
    if (std::swscanf(text.c_str(), L"{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &value[0], &value[1], &value[2],
                     &value[3], &value[4], &value[5], &value[6], &value[7], &value[8], &value[9], &value[10]) != 11)
        return false;
    g.Data1 = value[0];
    g.Data2 = static_cast<std::uint16_t>(value[1]);
    g.Data3 = static_cast<std::uint16_t>(value[2]);
    for (int k = 0; k < 8; ++k) g.Data4[k] = static_cast<std::uint8_t>(value[3 + k]);
    return true;
}

// Reads UTF-16LE data into a wide buffer: bytes/2 units, written as wide characters.
void CopyUnits(const std::vector<std::uint8_t>& bytes, std::size_t units, wchar_t* buffer) {
    for (std::size_t k = 0; k < units; ++k) buffer[k] = static_cast<wchar_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
}

}  // namespace

CRegKeyImpl::~CRegKeyImpl() { Close(); }

LSTATUS CRegKeyImpl::QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* bytes) {
    return RegQueryValueEx(key_, name, nullptr, type, static_cast<std::uint8_t*>(data), bytes);
}

LSTATUS CRegKeyImpl::SetValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    if (data == nullptr || bytes == 0) return ERROR_INVALID_PARAMETER;
    return RegSetValueEx(key_, name, 0, type, static_cast<const std::uint8_t*>(data), bytes);
}

LSTATUS CRegKeyImpl::SetGUIDValue(const wchar_t* name, const GUID& guid) {
    return SetStringValue(name, FormatGuid(guid).c_str(), REG_SZ);
}

LSTATUS CRegKeyImpl::SetBinaryValue(const wchar_t* name, const void* data, DWORD bytes) {
    return SetValue(name, REG_BINARY, data, bytes);
}

LSTATUS CRegKeyImpl::SetDWORDValue(const wchar_t* name, DWORD value) {
    std::uint8_t data[4];
    for (int k = 0; k < 4; ++k) data[k] = static_cast<std::uint8_t>(value >> (8 * k));
    return SetValue(name, REG_DWORD, data, 4);
}

LSTATUS CRegKeyImpl::SetQWORDValue(const wchar_t* name, std::uint64_t value) {
    std::uint8_t data[8];
    for (int k = 0; k < 8; ++k) data[k] = static_cast<std::uint8_t>(value >> (8 * k));
    return SetValue(name, REG_QWORD, data, 8);
}

LSTATUS CRegKeyImpl::SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type) {
    if (text == nullptr) return ERROR_INVALID_DATA;
    std::vector<std::uint8_t> data = WideToUtf16LeBytes(text);
    data.push_back(0);
    data.push_back(0);
    return SetValue(name, type, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS CRegKeyImpl::SetMultiStringValue(const wchar_t* name, const wchar_t* multi) {
    if (multi == nullptr) return ERROR_INVALID_DATA;
    std::vector<std::uint8_t> data;
    for (const wchar_t* part = multi;; part += std::wcslen(part) + 1) {
        const std::vector<std::uint8_t> bytes = WideToUtf16LeBytes(part);
        data.insert(data.end(), bytes.begin(), bytes.end());
        data.push_back(0);
        data.push_back(0);
        if (*part == L'\0') break;
    }
    return SetValue(name, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS CRegKeyImpl::QueryGUIDValue(const wchar_t* name, GUID& guid) {
    guid = GUID{};
    wchar_t text[64];
    DWORD chars = 64;
    const LSTATUS status = QueryStringValue(name, text, &chars);
    if (status != ERROR_SUCCESS) return status;
    return ParseGuid(text, guid) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

LSTATUS CRegKeyImpl::QueryBinaryValue(const wchar_t* name, void* data, DWORD* bytes) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    const LSTATUS status = QueryValue(name, &type, data, bytes);
    if (status != ERROR_SUCCESS) return status;
    return type == REG_BINARY ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

LSTATUS CRegKeyImpl::QueryDWORDValue(const wchar_t* name, DWORD& value) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    std::uint8_t data[4] = {};
    DWORD bytes = 4;
    DWORD type = 0;
    const LSTATUS status = QueryValue(name, &type, data, &bytes);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_DWORD) return ERROR_INVALID_DATA;
    value = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryQWORDValue(const wchar_t* name, std::uint64_t& value) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    std::uint8_t data[8] = {};
    DWORD bytes = 8;
    DWORD type = 0;
    const LSTATUS status = QueryValue(name, &type, data, &bytes);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_QWORD) return ERROR_INVALID_DATA;
    value = 0;
    for (int k = 7; k >= 0; --k) value = (value << 8) | data[k];
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryStringValue(const wchar_t* name, wchar_t* buffer, DWORD* chars) {
    if (key_ == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD bytes = *chars * 2;
    *chars = 0;
    DWORD type = 0;
    std::vector<std::uint8_t> data(buffer != nullptr ? bytes : 0);
    const LSTATUS status = QueryValue(name, &type, buffer != nullptr ? data.data() : nullptr, &bytes);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    if (buffer != nullptr) {
        if (bytes == 0) {
            buffer[0] = L'\0';
        } else if (bytes % 2 != 0 || (data[bytes - 2] | data[bytes - 1]) != 0) {
            return ERROR_INVALID_DATA;
        } else {
            CopyUnits(data, bytes / 2, buffer);
        }
    }
    *chars = bytes / 2;
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryStringValue(const wchar_t* name, std::wstring& text) {
    DWORD chars = 0;
    LSTATUS status = QueryStringValue(name, nullptr, &chars);
    if (status != ERROR_SUCCESS) return status;
    std::vector<wchar_t> buffer;
    try {
        buffer.assign(chars + 1, L'\0');
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    status = QueryStringValue(name, buffer.data(), &chars);
    if (status != ERROR_SUCCESS) return status;
    text.assign(buffer.data());
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryMultiStringValue(const wchar_t* name, wchar_t* buffer, DWORD* chars) {
    if (key_ == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
    if (buffer != nullptr && *chars < 2) return ERROR_INSUFFICIENT_BUFFER;
    DWORD bytes = *chars * 2;
    *chars = 0;
    DWORD type = 0;
    std::vector<std::uint8_t> data(buffer != nullptr ? bytes : 0);
    const LSTATUS status = QueryValue(name, &type, buffer != nullptr ? data.data() : nullptr, &bytes);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
    if (buffer != nullptr) {
        const auto unitAt = [&](DWORD fromEnd) { return data[bytes - 2 * fromEnd] | data[bytes - 2 * fromEnd + 1]; };
        if (bytes % 2 != 0 || bytes < 2 || unitAt(1) != 0 || (bytes >= 4 && unitAt(2) != 0))
            return ERROR_INVALID_DATA;
        CopyUnits(data, bytes / 2, buffer);
    }
    *chars = bytes / 2;
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::GetKeySecurity(DWORD information, void* descriptor, DWORD* bytes) {
    if (key_ == nullptr || bytes == nullptr) return ERROR_INVALID_PARAMETER;
    return RegGetKeySecurity(key_, information, descriptor, bytes);
}

LSTATUS CRegKeyImpl::SetKeySecurity(DWORD information, const void* descriptor) {
    if (key_ == nullptr || descriptor == nullptr) return ERROR_INVALID_PARAMETER;
    return RegSetKeySecurity(key_, information, descriptor);
}

LSTATUS CRegKeyImpl::HoldNew(HKEY key, REGSAM access) {
    const LSTATUS closed = Close();
    key_ = key;
    view_ = access & KEY_WOW64_RES;
    deleteOnClose_ = false;
    return closed;
}

LSTATUS CRegKeyImpl::Create(HKEY parent, const wchar_t* subKey, const wchar_t* className, DWORD options,
                            REGSAM access, const void* securityAttributes, DWORD* disposition) {
    HKEY key = nullptr;
    DWORD result = 0;
    const LSTATUS status =
        RegCreateKeyEx(parent, subKey, 0, className, options, access, securityAttributes, &key, &result);
    if (disposition != nullptr) *disposition = status == ERROR_SUCCESS ? result : 0;
    if (status != ERROR_SUCCESS) return status;
    return HoldNew(key, access);
}

LSTATUS CRegKeyImpl::Open(HKEY parent, const wchar_t* subKey, REGSAM access) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyEx(parent, subKey, 0, access, &key);
    if (status != ERROR_SUCCESS) return status;
    return HoldNew(key, access);
}

LSTATUS CRegKeyImpl::Close() {
    if (key_ == nullptr) {
        view_ = 0;
        return ERROR_SUCCESS;
    }
    if (deleteOnClose_) {
        // The key with everything under it, then the key itself.
        RegDeleteTree(key_, nullptr);
        RegDeleteKeyEx(key_, L"", view_, 0);
        deleteOnClose_ = false;
    }
    const LSTATUS status = RegCloseKey(key_);
    key_ = nullptr;
    view_ = 0;
    return status;
}

LSTATUS CRegKeyImpl::Flush() { return key_ != nullptr ? RegFlushKey(key_) : ERROR_INVALID_PARAMETER; }

HKEY CRegKeyImpl::Detach() {
    HKEY key = key_;
    key_ = nullptr;
    view_ = 0;
    deleteOnClose_ = false;
    return key;
}

void CRegKeyImpl::Attach(HKEY key) {
    key_ = key;
    view_ = 0;
    deleteOnClose_ = false;
}

LSTATUS CRegKeyImpl::EnumKey(DWORD index, wchar_t* name, DWORD* nameLength, FileTime* lastWrite) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    FileTime local;
    return RegEnumKeyEx(key_, index, name, nameLength, nullptr, nullptr, nullptr,
                        lastWrite != nullptr ? lastWrite : &local);
}

LSTATUS CRegKeyImpl::NotifyChangeKeyValue(bool, DWORD, void*, bool) {
    // The registry store has no change notification.
    return key_ != nullptr ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;
}

LSTATUS CRegKeyImpl::DeleteSubKey(const wchar_t* subKey) {
    if (key_ == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
    return RegDeleteKeyEx(key_, subKey, view_, 0);
}

LSTATUS CRegKeyImpl::RecurseDeleteKey(const wchar_t* subKey) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    CRegKeyImpl child;
    LSTATUS status = child.Open(key_, subKey, KEY_READ | KEY_WRITE | view_);
    if (status != ERROR_SUCCESS) return status;
    for (;;) {
        wchar_t name[256];
        DWORD length = 256;
        if (child.EnumKey(0, name, &length) != ERROR_SUCCESS) break;
        status = child.RecurseDeleteKey(name);
        if (status != ERROR_SUCCESS) return status;
    }
    child.Close();
    return DeleteSubKey(subKey);
}

LSTATUS CRegKeyImpl::DeleteValue(const wchar_t* name) {
    if (key_ == nullptr || name == nullptr) return ERROR_INVALID_PARAMETER;
    return RegDeleteValue(key_, name);
}

void CRegKeyImpl::SetDeleteOnClose(bool deleteOnClose) { deleteOnClose_ = deleteOnClose; }

bool CRegKeyImpl::GetDeleteOnClose() const { return deleteOnClose_; }

}  // namespace CoreTech_mini::internal
