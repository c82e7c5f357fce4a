#include "core-tech-mini/Registry/CRegKeyImpl.h"

#include "platform/registry/RegistryChange.h"
#include "platform/text/TextEncoding.h"

#include <cwchar>
#include <cwctype>
#include <limits>
#include <new>
#include <vector>

namespace CoreTech_mini::internal {
namespace {

using namespace platform;

constexpr DWORD kGuidTextRoom = 64;   // characters
constexpr DWORD kEnumNameRoom = 256;  // characters, the longest key name plus its NUL
constexpr DWORD kUtf16UnitBytes = 2;

using DeleteKeyExFunction = LSTATUS (*)(HKEY, const wchar_t*, REGSAM, DWORD);

// The view-aware delete is resolved once per process and remembered, found or not. The platform always
// provides it, so the lookup always succeeds; the plain delete stays as the fallback of that shape.
DeleteKeyExFunction ResolveDeleteKeyEx() noexcept {
    static const DeleteKeyExFunction resolved = &RegDeleteKeyEx;
    return resolved;
}

// The braced, upper-case form.
std::wstring FormatGuid(const GUID& g) {
    wchar_t text[39];
    std::swprintf(text, 39, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Exactly the braced form, hex digits of either case.
bool ParseGuid(const wchar_t* text, GUID& g) {
    if (std::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}') return false;
    for (std::size_t k = 1; k < 37; ++k) {
        const bool hyphen = k == 9 || k == 14 || k == 19 || k == 24;
        if (hyphen ? text[k] != L'-' : !std::iswxdigit(text[k])) return false;
    }
    unsigned value[11];
    if (std::swscanf(text, L"{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &value[0], &value[1], &value[2], &value[3],
                     &value[4], &value[5], &value[6], &value[7], &value[8], &value[9], &value[10]) != 11) {
        return false;
    }
    g.Data1 = value[0];
    g.Data2 = static_cast<std::uint16_t>(value[1]);
    g.Data3 = static_cast<std::uint16_t>(value[2]);
    for (int k = 0; k < 8; ++k) g.Data4[k] = static_cast<std::uint8_t>(value[3 + k]);
    return true;
}

void PutLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t bytes) noexcept {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLittleEndian(const std::uint8_t* in, std::size_t bytes) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

std::uint16_t Utf16UnitAt(const std::vector<std::uint8_t>& data, std::size_t index) noexcept {
    return static_cast<std::uint16_t>(data[2 * index] | (data[2 * index + 1] << 8));
}

// Copies UTF-16LE data into a wide buffer that holds at least bytes / 2 characters. A surrogate pair becomes one
// wchar_t, so the text never needs more characters than it has units.
void CopyUtf16ToWide(const std::vector<std::uint8_t>& data, DWORD bytes, wchar_t* buffer) {
    const std::wstring wide = Utf16LeBytesToWide(data.data(), bytes);
    std::wmemcpy(buffer, wide.data(), wide.size());
}

// Reads a string-typed value into a wide buffer of `*chars` characters; `accepts` says which stored types are
// fine and `wellFormed` checks the UTF-16 units read (none, for an empty value). The count is 0 on every failure.
template <class AcceptsType, class WellFormed>
LSTATUS QueryText(CRegKeyImpl& key, const wchar_t* name, wchar_t* buffer, DWORD* chars, AcceptsType accepts,
                  WellFormed wellFormed) {
    const DWORD room = *chars;
    *chars = 0;
    if (room > std::numeric_limits<DWORD>::max() / kUtf16UnitBytes) return ERROR_INVALID_PARAMETER;
    try {
        DWORD bytes = room * kUtf16UnitBytes;
        std::vector<std::uint8_t> data(buffer != nullptr ? bytes : 0);
        DWORD type = 0;
        const LSTATUS status = key.QueryValue(name, &type, buffer != nullptr ? data.data() : nullptr, &bytes);
        if (status != ERROR_SUCCESS) return status;
        if (!accepts(type)) return ERROR_INVALID_DATA;
        if (buffer != nullptr) {
            // A replaced QueryValue may claim more than it was given room for.
            if (bytes > data.size()) return ERROR_MORE_DATA;
            if (bytes % kUtf16UnitBytes != 0 || !wellFormed(data, bytes / kUtf16UnitBytes)) {
                return ERROR_INVALID_DATA;
            }
            if (bytes == 0) {
                // Windows writes the empty text here; with no room at all there is nowhere to write it.
                if (room > 0) buffer[0] = L'\0';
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

}  // namespace

CRegKeyImpl::~CRegKeyImpl() { CloseHeldKey(); }

LSTATUS CRegKeyImpl::QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* bytes) {
    return RegQueryValueEx(key_, name, nullptr, type, static_cast<std::uint8_t*>(data), bytes);
}

LSTATUS CRegKeyImpl::SetValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    if (data == nullptr || bytes == 0) return ERROR_INVALID_PARAMETER;
    return RegSetValueEx(key_, name, 0, type, static_cast<const std::uint8_t*>(data), bytes);
}

LSTATUS CRegKeyImpl::SetGUIDValue(const wchar_t* name, const GUID& guid) {
    try {
        return SetStringValue(name, FormatGuid(guid).c_str(), REG_SZ);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS CRegKeyImpl::SetBinaryValue(const wchar_t* name, const void* data, DWORD bytes) {
    return SetValue(name, REG_BINARY, data, bytes);
}

LSTATUS CRegKeyImpl::SetDWORDValue(const wchar_t* name, DWORD value) {
    std::uint8_t data[sizeof(DWORD)];
    PutLittleEndian(data, value, sizeof data);
    return SetValue(name, REG_DWORD, data, sizeof data);
}

LSTATUS CRegKeyImpl::SetQWORDValue(const wchar_t* name, std::uint64_t value) {
    std::uint8_t data[sizeof(std::uint64_t)];
    PutLittleEndian(data, value, sizeof data);
    return SetValue(name, REG_QWORD, data, sizeof data);
}

LSTATUS CRegKeyImpl::SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type) {
    if (text == nullptr) return ERROR_INVALID_DATA;
    try {
        std::vector<std::uint8_t> data = WideToUtf16LeBytes(text);
        data.push_back(0);
        data.push_back(0);
        if (data.size() > std::numeric_limits<DWORD>::max()) return ERROR_INVALID_PARAMETER;
        return SetValue(name, type, data.data(), static_cast<DWORD>(data.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS CRegKeyImpl::SetMultiStringValue(const wchar_t* name, const wchar_t* multi) {
    if (multi == nullptr) return ERROR_INVALID_DATA;
    // Every string with its NUL, then the closing NUL (the empty string that ends the sequence).
    std::size_t length = 0;
    for (;;) {
        const std::size_t stringLength = std::wcslen(multi + length) + 1;
        length += stringLength;
        if (stringLength == 1) break;
    }
    try {
        const std::vector<std::uint8_t> data = WideToUtf16LeBytes(std::wstring_view(multi, length));
        if (data.size() > std::numeric_limits<DWORD>::max()) return ERROR_INVALID_PARAMETER;
        return SetValue(name, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LSTATUS CRegKeyImpl::QueryGUIDValue(const wchar_t* name, GUID& guid) {
    guid = GUID{};
    wchar_t text[kGuidTextRoom] = {};
    DWORD chars = kGuidTextRoom;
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
    std::uint8_t data[sizeof(DWORD)] = {};
    DWORD bytes = sizeof data;
    DWORD type = 0;
    const LSTATUS status = QueryValue(name, &type, data, &bytes);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_DWORD) return ERROR_INVALID_DATA;
    value = static_cast<DWORD>(GetLittleEndian(data, sizeof data));
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryQWORDValue(const wchar_t* name, std::uint64_t& value) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    std::uint8_t data[sizeof(std::uint64_t)] = {};
    DWORD bytes = sizeof data;
    DWORD type = 0;
    const LSTATUS status = QueryValue(name, &type, data, &bytes);
    if (status != ERROR_SUCCESS) return status;
    if (type != REG_QWORD) return ERROR_INVALID_DATA;
    value = GetLittleEndian(data, sizeof data);
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryStringValue(const wchar_t* name, std::wstring& text) {
    DWORD chars = 0;
    LSTATUS status = QueryStringValue(name, nullptr, &chars);
    if (status != ERROR_SUCCESS) return status;
    std::vector<wchar_t> buffer;
    try {
        buffer.assign(static_cast<std::size_t>(chars) + 1, L'\0');
        status = QueryStringValue(name, buffer.data(), &chars);
        if (status != ERROR_SUCCESS) return status;
        text.assign(buffer.data());
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryStringValue(const wchar_t* name, wchar_t* buffer, DWORD* chars) {
    if (key_ == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
    return QueryText(
        *this, name, buffer, chars, [](DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; },
        [](const std::vector<std::uint8_t>& data, DWORD units) {
            return units == 0 || Utf16UnitAt(data, units - 1) == 0;
        });
}

// The held key is not tested first: without one, the store answers for itself.
LSTATUS CRegKeyImpl::QueryMultiStringValue(const wchar_t* name, wchar_t* buffer, DWORD* chars) {
    if (chars == nullptr) return ERROR_INVALID_PARAMETER;
    if (buffer != nullptr && *chars < 2) return ERROR_INSUFFICIENT_BUFFER;
    // The last unit ends the sequence and the one before it the last string; a lone NUL is the empty sequence,
    // and a value without units has no end at all.
    return QueryText(
        *this, name, buffer, chars, [](DWORD type) { return type == REG_MULTI_SZ; },
        [](const std::vector<std::uint8_t>& data, DWORD units) {
            return units >= 1 && Utf16UnitAt(data, units - 1) == 0 && (units < 2 || Utf16UnitAt(data, units - 2) == 0);
        });
}

LSTATUS CRegKeyImpl::GetKeySecurity(DWORD information, void* descriptor, DWORD* bytes) {
    if (key_ == nullptr || bytes == nullptr) return ERROR_INVALID_PARAMETER;
    return RegGetKeySecurity(key_, information, descriptor, bytes);
}

LSTATUS CRegKeyImpl::SetKeySecurity(DWORD information, const void* descriptor) {
    if (key_ == nullptr || descriptor == nullptr) return ERROR_INVALID_PARAMETER;
    return RegSetKeySecurity(key_, information, descriptor);
}

LSTATUS CRegKeyImpl::Create(HKEY parent, const wchar_t* subKey, const wchar_t* className, DWORD options,
                            REGSAM access, const void* securityAttributes, DWORD* disposition) {
    HKEY created = nullptr;
    DWORD createdDisposition = 0;
    const LSTATUS status = RegCreateKeyEx(parent, subKey, 0, className, options, access, securityAttributes,
                                          &created, &createdDisposition);
    if (disposition != nullptr) *disposition = status == ERROR_SUCCESS ? createdDisposition : 0;
    if (status != ERROR_SUCCESS) return status;
    return HoldNew(created, access);
}

LSTATUS CRegKeyImpl::Open(HKEY parent, const wchar_t* subKey, REGSAM access) {
    HKEY opened = nullptr;
    const LSTATUS status = RegOpenKeyEx(parent, subKey, 0, access, &opened);
    if (status != ERROR_SUCCESS) return status;
    return HoldNew(opened, access);
}

// The key held so far is closed through the virtual Close (deleted first when so marked); its result is the
// caller's.
LSTATUS CRegKeyImpl::HoldNew(HKEY key, REGSAM access) {
    const LSTATUS closed = Close();
    key_ = key;
    view_ = access & KEY_WOW64_RES;
    deleteOnClose_ = false;
    return closed;
}

LSTATUS CRegKeyImpl::Close() { return CloseHeldKey(); }

LSTATUS CRegKeyImpl::CloseHeldKey() noexcept {
    LSTATUS status = ERROR_SUCCESS;
    if (key_ != nullptr) {
        if (deleteOnClose_) {
            // The key's content first, then the key itself (an empty subkey name names the key behind the handle).
            RegDeleteTree(key_, L"");
            RegDeleteKey(key_, L"");
            deleteOnClose_ = false;
        }
        status = RegCloseKey(key_);
        key_ = nullptr;
    }
    view_ = 0;
    return status;
}

LSTATUS CRegKeyImpl::Flush() { return key_ != nullptr ? RegFlushKey(key_) : ERROR_INVALID_PARAMETER; }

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

LSTATUS CRegKeyImpl::EnumKey(DWORD index, wchar_t* name, DWORD* nameLength, FileTime* lastWrite) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    FileTime dropped;
    return RegEnumKeyEx(key_, index, name, nameLength, nullptr, nullptr, nullptr,
                        lastWrite != nullptr ? lastWrite : &dropped);
}

LSTATUS CRegKeyImpl::NotifyChangeKeyValue(bool watchSubtree, DWORD filter, int event, bool asynchronous) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    return RegNotifyChangeKeyValue(key_, watchSubtree, filter, event, asynchronous);
}

LSTATUS CRegKeyImpl::DeleteSubKey(const wchar_t* subKey) {
    if (key_ == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DeleteKeyExFunction deleteKeyEx = ResolveDeleteKeyEx()) return deleteKeyEx(key_, subKey, view_, 0);
    return RegDeleteKey(key_, subKey);
}

LSTATUS CRegKeyImpl::RecurseDeleteKey(const wchar_t* subKey) {
    if (key_ == nullptr) return ERROR_INVALID_PARAMETER;
    CRegKeyImpl doomed;
    LSTATUS status = doomed.Open(key_, subKey, KEY_READ | KEY_WRITE | view_);
    if (status != ERROR_SUCCESS) return status;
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

LSTATUS CRegKeyImpl::DeleteValue(const wchar_t* name) {
    if (key_ == nullptr || name == nullptr) return ERROR_INVALID_PARAMETER;
    return RegDeleteValue(key_, name);
}

void CRegKeyImpl::SetDeleteOnClose(bool deleteOnClose) { deleteOnClose_ = deleteOnClose; }

bool CRegKeyImpl::GetDeleteOnClose() const { return deleteOnClose_; }

}  // namespace CoreTech_mini::internal
