#include "InstallCore/src/Utility/Registry/CRegKeyImpl.h"

#include "platform/TextEncoding.h"

#include <cstring>
#include <cwchar>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace InstallCore::internal {
namespace {

using platform::ERROR_CALL_NOT_IMPLEMENTED;
using platform::ERROR_INSUFFICIENT_BUFFER;
using platform::ERROR_INVALID_DATA;
using platform::ERROR_INVALID_PARAMETER;
using platform::ERROR_MORE_DATA;
using platform::ERROR_NOT_ENOUGH_MEMORY;
using platform::ERROR_SUCCESS;

constexpr DWORD kGuidTextRoom = 64;            // characters
constexpr DWORD kEnumNameRoom = 256;           // characters, the longest key name plus its NUL
constexpr DWORD kUtf16UnitBytes = 2;

using DeleteKeyExFunction = LSTATUS (*)(HKEY, const wchar_t*, REGSAM, DWORD);

// The view-aware delete is resolved once per process and remembered, found or not. The platform always
// provides it, so the lookup always succeeds; the plain delete below stays as the fallback of that shape.
DeleteKeyExFunction ResolveDeleteKeyEx() noexcept {
    static const DeleteKeyExFunction resolved = &platform::RegDeleteKeyEx;
    return resolved;
}

// Deletes the key with everything below it: its content first, then the key itself (an empty subkey name
// names the key behind the handle).
void DeleteKeyAndContent(HKEY key) noexcept {
    platform::RegDeleteTree(key, L"");
    platform::RegDeleteKey(key, L"");
}

void PutLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) noexcept {
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t GetLittleEndian(const std::uint8_t* in, std::size_t bytes) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

std::uint16_t Utf16UnitAt(const std::vector<std::uint8_t>& data, std::size_t index) noexcept {
    return static_cast<std::uint16_t>(data[2 * index] | (data[2 * index + 1] << 8));
}

// Copies UTF-16LE data into a wide buffer that holds at least bytes / 2 characters. A surrogate pair becomes one
// wchar_t, so the text never needs more characters than it has units.
void CopyUtf16ToWide(const std::vector<std::uint8_t>& data, DWORD bytes, wchar_t* buffer) {
    const std::wstring wide = platform::Utf16LeBytesToWide(data.data(), bytes);
    std::wmemcpy(buffer, wide.data(), wide.size());
}

}  // namespace

CRegKeyImpl::~CRegKeyImpl() {
    CloseHeldKey();
}

LSTATUS CRegKeyImpl::QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes) {
    return platform::RegQueryValueEx(key_, valueName, nullptr, type, static_cast<std::uint8_t*>(data), bytes);
}

LSTATUS CRegKeyImpl::SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes) {
    if (data == nullptr || bytes == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return platform::RegSetValueEx(key_, valueName, 0, type, static_cast<const std::uint8_t*>(data), bytes);
}

LSTATUS CRegKeyImpl::SetGUIDValue(const wchar_t* valueName, const GUID& value) {
    wchar_t text[kGuidTextRoom] = {};
    StringFromGUID2(value, text, static_cast<int>(kGuidTextRoom));
    return SetStringValue(valueName, text, platform::REG_SZ);
}

LSTATUS CRegKeyImpl::SetBinaryValue(const wchar_t* valueName, const void* data, DWORD bytes) {
    return SetValue(valueName, platform::REG_BINARY, data, bytes);
}

LSTATUS CRegKeyImpl::SetDWORDValue(const wchar_t* valueName, DWORD value) {
    std::uint8_t data[sizeof(DWORD)];
    PutLittleEndian(data, value, sizeof data);
    return SetValue(valueName, platform::REG_DWORD, data, sizeof data);
}

LSTATUS CRegKeyImpl::SetQWORDValue(const wchar_t* valueName, std::uint64_t value) {
    std::uint8_t data[sizeof(std::uint64_t)];
    PutLittleEndian(data, value, sizeof data);
    return SetValue(valueName, platform::REG_QWORD, data, sizeof data);
}

LSTATUS CRegKeyImpl::SetStringValue(const wchar_t* valueName, const wchar_t* value, DWORD type) {
    if (value == nullptr) {
        return ERROR_INVALID_DATA;
    }
    try {
        std::vector<std::uint8_t> data = platform::WideToUtf16LeBytes(value);
        data.push_back(0);
        data.push_back(0);
        if (data.size() > std::numeric_limits<DWORD>::max()) {
            return ERROR_INVALID_PARAMETER;
        }
        return SetValue(valueName, type, data.data(), static_cast<DWORD>(data.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS CRegKeyImpl::SetMultiStringValue(const wchar_t* valueName, const wchar_t* value) {
    if (value == nullptr) {
        return ERROR_INVALID_DATA;
    }
    // Every string with its NUL, then the closing NUL (the empty string that ends the sequence).
    std::size_t length = 0;
    for (;;) {
        const std::size_t stringLength = std::wcslen(value + length) + 1;
        length += stringLength;
        if (stringLength == 1) {
            break;
        }
    }
    try {
        const std::vector<std::uint8_t> data = platform::WideToUtf16LeBytes(std::wstring_view(value, length));
        if (data.size() > std::numeric_limits<DWORD>::max()) {
            return ERROR_INVALID_PARAMETER;
        }
        return SetValue(valueName, platform::REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS CRegKeyImpl::QueryGUIDValue(const wchar_t* valueName, GUID& value) {
    value = GUID{};
    wchar_t text[kGuidTextRoom] = {};
    DWORD chars = kGuidTextRoom;
    const LSTATUS status = QueryStringValue(valueName, text, &chars);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (text[0] != L'{' || CLSIDFromString(text, &value) != 0) {
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryBinaryValue(const wchar_t* valueName, void* data, DWORD* bytes) {
    if (key_ == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    const LSTATUS status = QueryValue(valueName, &type, data, bytes);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return type == platform::REG_BINARY ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

LSTATUS CRegKeyImpl::QueryDWORDValue(const wchar_t* valueName, DWORD& value) {
    if (key_ == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::uint8_t data[sizeof(DWORD)] = {};
    DWORD bytes = sizeof data;
    DWORD type = 0;
    const LSTATUS status = QueryValue(valueName, &type, data, &bytes);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (type != platform::REG_DWORD) {
        return ERROR_INVALID_DATA;
    }
    value = static_cast<DWORD>(GetLittleEndian(data, sizeof data));
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryQWORDValue(const wchar_t* valueName, std::uint64_t& value) {
    if (key_ == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::uint8_t data[sizeof(std::uint64_t)] = {};
    DWORD bytes = sizeof data;
    DWORD type = 0;
    const LSTATUS status = QueryValue(valueName, &type, data, &bytes);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (type != platform::REG_QWORD) {
        return ERROR_INVALID_DATA;
    }
    value = GetLittleEndian(data, sizeof data);
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars) {
    if (key_ == nullptr || chars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD room = *chars;
    *chars = 0;
    if (room > std::numeric_limits<DWORD>::max() / kUtf16UnitBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        DWORD bytes = room * kUtf16UnitBytes;
        std::vector<std::uint8_t> data(buffer != nullptr ? bytes : 0);
        DWORD type = 0;
        const LSTATUS status = QueryValue(valueName, &type, buffer != nullptr ? data.data() : nullptr, &bytes);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        if (type != platform::REG_SZ && type != platform::REG_EXPAND_SZ) {
            return ERROR_INVALID_DATA;
        }
        if (buffer != nullptr) {
            if (bytes > data.size()) {
                return ERROR_MORE_DATA;  // a replaced QueryValue claimed more than it was given room for
            }
            if (bytes == 0) {
                // Windows writes the empty text here; with no room at all there is nowhere to write it.
                if (room > 0) {
                    buffer[0] = L'\0';
                }
            } else if (bytes % kUtf16UnitBytes != 0 || Utf16UnitAt(data, bytes / 2 - 1) != 0) {
                return ERROR_INVALID_DATA;
            } else {
                CopyUtf16ToWide(data, bytes, buffer);
            }
        }
        *chars = bytes / kUtf16UnitBytes;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS CRegKeyImpl::QueryMultiStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars) {
    if (chars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (buffer != nullptr && *chars < 2) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    const DWORD room = *chars;
    *chars = 0;
    if (room > std::numeric_limits<DWORD>::max() / kUtf16UnitBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    try {
        DWORD bytes = room * kUtf16UnitBytes;
        std::vector<std::uint8_t> data(buffer != nullptr ? bytes : 0);
        DWORD type = 0;
        const LSTATUS status = QueryValue(valueName, &type, buffer != nullptr ? data.data() : nullptr, &bytes);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        if (type != platform::REG_MULTI_SZ) {
            return ERROR_INVALID_DATA;
        }
        if (buffer != nullptr) {
            if (bytes > data.size()) {
                return ERROR_MORE_DATA;
            }
            const DWORD units = bytes / kUtf16UnitBytes;
            if (bytes % kUtf16UnitBytes != 0 || bytes < 2 || Utf16UnitAt(data, units - 1) != 0 ||
                (units >= 2 && Utf16UnitAt(data, units - 2) != 0)) {
                return ERROR_INVALID_DATA;
            }
            CopyUtf16ToWide(data, bytes, buffer);
        }
        *chars = bytes / kUtf16UnitBytes;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS CRegKeyImpl::GetKeySecurity(DWORD securityInformation, void* descriptor, DWORD* bytes) {
    if (key_ == nullptr || bytes == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return platform::RegGetKeySecurity(key_, securityInformation, descriptor, bytes);
}

LSTATUS CRegKeyImpl::SetKeySecurity(DWORD securityInformation, const void* descriptor) {
    if (key_ == nullptr || descriptor == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return platform::RegSetKeySecurity(key_, securityInformation, descriptor);
}

LSTATUS CRegKeyImpl::Create(HKEY parent, const wchar_t* subKey, const wchar_t* className, DWORD options,
                            REGSAM access, const void* securityAttributes, DWORD* disposition) {
    HKEY created = nullptr;
    DWORD createdDisposition = 0;
    const LSTATUS status = platform::RegCreateKeyEx(parent, subKey, 0, className, options, access,
                                                    securityAttributes, &created, &createdDisposition);
    if (disposition != nullptr) {
        *disposition = status == ERROR_SUCCESS ? createdDisposition : 0;
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const LSTATUS closed = Close();
    key_ = created;
    view_ = access & platform::KEY_WOW64_RES;
    deleteOnClose_ = false;
    return closed;
}

LSTATUS CRegKeyImpl::Open(HKEY parent, const wchar_t* subKey, REGSAM access) {
    HKEY opened = nullptr;
    const LSTATUS status = platform::RegOpenKeyEx(parent, subKey, 0, access, &opened);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const LSTATUS closed = Close();
    key_ = opened;
    view_ = access & platform::KEY_WOW64_RES;
    deleteOnClose_ = false;
    return closed;
}

LSTATUS CRegKeyImpl::Close() {
    return CloseHeldKey();
}

LSTATUS CRegKeyImpl::CloseHeldKey() noexcept {
    LSTATUS status = ERROR_SUCCESS;
    if (key_ != nullptr) {
        if (deleteOnClose_) {
            DeleteKeyAndContent(key_);
            deleteOnClose_ = false;
        }
        status = platform::RegCloseKey(key_);
        key_ = nullptr;
    }
    view_ = 0;
    return status;
}

LSTATUS CRegKeyImpl::Flush() {
    if (key_ == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return platform::RegFlushKey(key_);
}

HKEY CRegKeyImpl::Detach() {
    const HKEY key = key_;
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

LSTATUS CRegKeyImpl::EnumKey(DWORD index, wchar_t* name, DWORD* nameLength, platform::FileTime* lastWriteTime) {
    if (key_ == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    platform::FileTime dropped;
    return platform::RegEnumKeyEx(key_, index, name, nameLength, nullptr, nullptr, nullptr,
                                  lastWriteTime != nullptr ? lastWriteTime : &dropped);
}

LSTATUS CRegKeyImpl::NotifyChangeKeyValue(bool, DWORD, void*, bool) {
    if (key_ == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // The store cannot report changes yet; saying so beats a watch that never fires.
    return ERROR_CALL_NOT_IMPLEMENTED;
}

LSTATUS CRegKeyImpl::DeleteSubKey(const wchar_t* subKey) {
    if (key_ == nullptr || subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const DeleteKeyExFunction deleteKeyEx = ResolveDeleteKeyEx()) {
        return deleteKeyEx(key_, subKey, view_, 0);
    }
    return platform::RegDeleteKey(key_, subKey);
}

LSTATUS CRegKeyImpl::RecurseDeleteKey(const wchar_t* subKey) {
    if (key_ == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    CRegKeyImpl doomed;
    LSTATUS status = doomed.Open(key_, subKey, platform::KEY_READ | platform::KEY_WRITE | view_);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    wchar_t name[kEnumNameRoom];
    DWORD nameLength = kEnumNameRoom;
    // Always index 0: every deleted child moves the next one to the front.
    while (doomed.EnumKey(0, name, &nameLength) == ERROR_SUCCESS) {
        status = doomed.RecurseDeleteKey(name);
        if (status != ERROR_SUCCESS) {
            doomed.Close();
            return status;
        }
        nameLength = kEnumNameRoom;
    }
    doomed.Close();
    return DeleteSubKey(subKey);
}

LSTATUS CRegKeyImpl::DeleteValue(const wchar_t* valueName) {
    if (key_ == nullptr || valueName == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return platform::RegDeleteValue(key_, valueName);
}

void CRegKeyImpl::SetDeleteOnClose(bool deleteOnClose) {
    deleteOnClose_ = deleteOnClose;
}

bool CRegKeyImpl::GetDeleteOnClose() const {
    return deleteOnClose_;
}

}  // namespace InstallCore::internal
