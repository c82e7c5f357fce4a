// The Win32 face of the registry store: handles, access rights, buffer sizes and Win32 codes.
#include "platform/registry/Registry.h"

#include "KeyAccess.h"
#include "KeyHandleTable.h"
#include "RegistryChangeHub.h"
#include "PredefinedKeys.h"
#include "RegistryStore.h"
#include "SecurityDescriptor.h"
#include "Win32Status.h"

#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace platform {
namespace {

// The most value data a thread keeps between enumeration calls.
constexpr std::size_t kKeptValueBuffer = 64 * 1024;

using registry::KeyLocator;
using registry::KeyRef;
using registry::RegistryStatus;
using registry::RegistryStore;
using registry::SecurityDescriptor;
using registry::ToWin32;

// A handle made ready for one call: the key itself as a locator, the rights it was granted and its view.
struct ResolvedKey {
    KeyLocator predefinedSelf;   // a predefined key's; a handle's object holds its own
    REGSAM access = 0;
    REGSAM view = 0;
    bool predefined = false;
    std::shared_ptr<const RegistryKeyObject> object;   // null for a predefined key
    // Read from the object, not copied: a call through a handle pays for no copy of its path.
    const KeyLocator& Self() const { return object != nullptr ? object->self : predefinedSelf; }
};

LSTATUS Resolve(HKEY key, ResolvedKey& resolved) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (registry::IsPredefinedKey(key)) {
        auto target = registry::PredefinedTargetOf(key);
        if (!target) return ERROR_INVALID_HANDLE;
        resolved.predefinedSelf.base = RegistryStore::Instance().HiveRoot(target->hive);
        resolved.predefinedSelf.createMissing = !target->path.empty();
        resolved.predefinedSelf.relative = std::move(target->path);
        resolved.access = registry::kPredefinedKeyAccess;
        resolved.predefined = true;
        return ERROR_SUCCESS;
    }
    auto object = registry::KeyHandleTable::Instance().Find(key);
    if (object == nullptr) return ERROR_INVALID_HANDLE;
    resolved.access = object->access;
    resolved.view = object->view;
    resolved.object = std::move(object);   // one reference count update per call, not three
    return ERROR_SUCCESS;
}

// Where the handle's enumerations stopped; predefined keys keep none.
registry::EnumerationCursor* SubkeyCursor(const ResolvedKey& key) {
    return key.object != nullptr ? &key.object->subkeys : nullptr;
}

registry::EnumerationCursor* ValueCursor(const ResolvedKey& key) {
    return key.object != nullptr ? &key.object->values : nullptr;
}

// The view a call works in: its own view bits, else the view of the handle it starts from.
bool ChooseView(REGSAM requested, REGSAM inherited, REGSAM& view) {
    const REGSAM bits = requested & KEY_WOW64_RES;
    if (bits == KEY_WOW64_RES) return false;
    view = bits != 0 ? bits : inherited;
    return true;
}

KeyLocator Below(const ResolvedKey& key, const wchar_t* subKey, REGSAM view) {
    KeyLocator locator = key.Self();
    auto names = registry::SplitKeyPath(subKey);
    locator.relative.insert(locator.relative.end(), std::make_move_iterator(names.begin()),
                            std::make_move_iterator(names.end()));
    locator.view32 = view == KEY_WOW64_32KEY;
    locator.createMissing = false;
    return locator;
}

LSTATUS Require(const ResolvedKey& key, REGSAM rights) {
    return (key.access & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

registry::KeyName ValueName(const wchar_t* name) { return registry::MakeKeyName(name != nullptr ? name : L""); }

FileTime ToFileTime(std::int64_t time) {
    const auto value = static_cast<std::uint64_t>(time);
    return FileTime{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// Copies a name with its terminator when it fits in `*length` characters; `*length` becomes the name's length.
bool CopyName(const std::string& utf8, wchar_t* buffer, DWORD* length) {
    // Plain ASCII, nearly every name: copied as it is, without a wide string in between.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        if (utf8.size() + 1 > *length) return false;
        std::copy(utf8.begin(), utf8.end(), buffer);
        buffer[utf8.size()] = L'\0';
        *length = static_cast<DWORD>(utf8.size());
        return true;
    }
    const std::wstring name = Utf8ToWide(utf8);
    if (name.size() + 1 > *length) return false;
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    *length = static_cast<DWORD>(name.size());
    return true;
}

// Copies value data the Win32 way: a null buffer asks for the size, a short one gets ERROR_MORE_DATA; the size
// is written back in every case.
LSTATUS CopyData(const std::vector<std::uint8_t>& data, std::uint8_t* buffer, DWORD* size) {
    if (size == nullptr) return ERROR_SUCCESS;
    const auto needed = static_cast<DWORD>(data.size());
    if (buffer == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed != 0) std::memcpy(buffer, data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// Exceptions never leave the registry functions.
template <class Body>
LSTATUS Guarded(Body&& body) noexcept {
    if (registry::RegistryStore::Closed()) return ERROR_REGISTRY_IO_FAILED;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

LSTATUS DeleteKeyIn(HKEY key, const wchar_t* subKey, REGSAM viewBits) {
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> LSTATUS {
        ResolvedKey parent;
        if (const LSTATUS error = Resolve(key, parent)) return error;
        REGSAM view = 0;
        if (!ChooseView(viewBits, parent.view, view)) return ERROR_INVALID_PARAMETER;
        const KeyLocator locator = Below(parent, subKey, view);
        // A predefined key is never deleted, not even the path one of them stands for.
        if (parent.predefined && locator.relative.size() == parent.Self().relative.size()) return ERROR_ACCESS_DENIED;
        return ToWin32(RegistryStore::Instance().DeleteKey(locator));
    });
}

}  // namespace

LSTATUS RegOpenKeyEx(HKEY parent, const wchar_t* subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guarded([&]() -> LSTATUS {
        ResolvedKey parentKey;
        if (const LSTATUS error = Resolve(parent, parentKey)) return error;
        REGSAM view = 0;
        if (!ChooseView(access, parentKey.view, view)) return ERROR_INVALID_PARAMETER;
        KeyRef opened;
        const RegistryStatus status = RegistryStore::Instance().OpenKey(Below(parentKey, subKey, view), opened);
        if (status != RegistryStatus::Success) return ToWin32(status);
        REGSAM granted = 0;
        const RegistryStatus grant = registry::GrantKeyAccess(access, RegistryStore::CanWrite(opened), granted);
        if (grant != RegistryStatus::Success) return ToWin32(grant);
        *result = registry::KeyHandleTable::Instance().Add(RegistryKeyObject{std::move(opened), granted, view});
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCreateKeyEx(HKEY parent, const wchar_t* subKey, DWORD /*reserved*/, const wchar_t* className,
                       DWORD options, REGSAM access, const void* securityAttributes, HKEY* result,
                       DWORD* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (disposition != nullptr) *disposition = 0;
    if ((options & REG_OPTION_CREATE_LINK) != 0) return ERROR_NOT_SUPPORTED;
    return Guarded([&]() -> LSTATUS {
        ResolvedKey parentKey;
        if (const LSTATUS error = Resolve(parent, parentKey)) return error;
        REGSAM view = 0;
        if (!ChooseView(access, parentKey.view, view)) return ERROR_INVALID_PARAMETER;

        registry::CreateRequest request;
        request.isVolatile = (options & REG_OPTION_VOLATILE) != 0;
        request.mayCreate = (parentKey.access & KEY_CREATE_SUB_KEY) != 0;
        if (className != nullptr) request.className = WideToUtf8(className);
        if (securityAttributes != nullptr) {
            const auto* attributes = static_cast<const SecurityAttributes*>(securityAttributes);
            if (attributes->securityDescriptor != nullptr) {
                const auto descriptor = SecurityDescriptor::FromCaller(attributes->securityDescriptor);
                if (!descriptor) return ERROR_INVALID_PARAMETER;
                request.security = descriptor->ToSelfRelative();
            }
        }

        // Checked before anything is made: a handle that could not be granted must not leave a new key behind.
        REGSAM granted = 0;
        const RegistryStatus grant =
            registry::GrantKeyAccess(access, RegistryStore::CanWrite(parentKey.Self().base), granted);
        if (grant != RegistryStatus::Success) return ToWin32(grant);

        KeyRef opened;
        bool created = false;
        const RegistryStatus status =
            RegistryStore::Instance().CreateKey(Below(parentKey, subKey, view), request, opened, created);
        if (status != RegistryStatus::Success) return ToWin32(status);
        *result = registry::KeyHandleTable::Instance().Add(RegistryKeyObject{std::move(opened), granted, view});
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (registry::IsPredefinedKey(key)) return ERROR_SUCCESS;
    if (!registry::KeyHandleTable::Instance().Remove(key)) return ERROR_INVALID_HANDLE;
    registry::RegistryChangeHub::HandleClosed(key);
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueEx(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type, std::uint8_t* data,
                        DWORD* dataSize) {
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        if (const LSTATUS error = Require(resolved, KEY_QUERY_VALUE)) return error;
        registry::StoredValue value;
        const RegistryStatus status =
            RegistryStore::Instance().QueryValue(resolved.Self(), ValueName(valueName), value);
        if (status != RegistryStatus::Success) return ToWin32(status);
        if (type != nullptr) *type = value.type;
        return CopyData(value.data, data, dataSize);
    });
}

LSTATUS RegSetValueEx(HKEY key, const wchar_t* valueName, DWORD /*reserved*/, DWORD type, const std::uint8_t* data,
                      DWORD dataSize) {
    if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        if (const LSTATUS error = Require(resolved, KEY_SET_VALUE)) return error;
        // The bytes are kept exactly as given: no terminator is added and odd string sizes stay odd.
        const std::span<const std::uint8_t> bytes(data, data == nullptr ? 0 : dataSize);
        return ToWin32(RegistryStore::Instance().SetValue(resolved.Self(), ValueName(valueName), type, bytes));
    });
}

LSTATUS RegDeleteValue(HKEY key, const wchar_t* valueName) {
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        if (const LSTATUS error = Require(resolved, KEY_SET_VALUE)) return error;
        return ToWin32(RegistryStore::Instance().DeleteValue(resolved.Self(), ValueName(valueName)));
    });
}

LSTATUS RegDeleteKey(HKEY key, const wchar_t* subKey) { return DeleteKeyIn(key, subKey, 0); }

LSTATUS RegDeleteKeyEx(HKEY key, const wchar_t* subKey, REGSAM view, DWORD /*reserved*/) {
    return DeleteKeyIn(key, subKey, view);
}

LSTATUS RegDeleteTree(HKEY key, const wchar_t* subKey) {
    return Guarded([&]() -> LSTATUS {
        ResolvedKey parent;
        if (const LSTATUS error = Resolve(key, parent)) return error;
        const KeyLocator locator = Below(parent, subKey, parent.view);
        const bool contentOnly = locator.relative.size() == parent.Self().relative.size();
        if (contentOnly) {
            // The content goes through this handle: it must be allowed to see and change it.
            if (const LSTATUS error = Require(parent, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE)) {
                return error;
            }
        }
        return ToWin32(RegistryStore::Instance().DeleteTree(locator, contentOnly));
    });
}

LSTATUS RegEnumKeyEx(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved, wchar_t* className,
                     DWORD* classLength, FileTime* lastWriteTime) {
    if (name == nullptr || nameLength == nullptr || reserved != nullptr ||
        (className != nullptr && classLength == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        if (const LSTATUS error = Require(resolved, KEY_ENUMERATE_SUB_KEYS)) return error;
        registry::SubkeyEntry entry;
        const RegistryStatus status =
            RegistryStore::Instance().EnumKey(resolved.Self(), index, entry, SubkeyCursor(resolved));
        if (status != RegistryStatus::Success) return ToWin32(status);
        if (!CopyName(entry.name, name, nameLength)) return ERROR_MORE_DATA;
        if (className != nullptr) {
            if (!CopyName(entry.className, className, classLength)) return ERROR_MORE_DATA;
        } else if (classLength != nullptr) {
            *classLength = static_cast<DWORD>(Utf8ToWide(entry.className).size());
        }
        if (lastWriteTime != nullptr) *lastWriteTime = ToFileTime(entry.lastWrite);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValue(HKEY key, DWORD index, wchar_t* valueName, DWORD* valueNameLength, DWORD* reserved,
                     DWORD* type, std::uint8_t* data, DWORD* dataSize) {
    if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr ||
        (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        if (const LSTATUS error = Require(resolved, KEY_QUERY_VALUE)) return error;
        // Kept per thread, so that a walk does not allocate for every value; a large value's buffer is let go.
        thread_local registry::NamedValue value;
        const RegistryStatus status =
            RegistryStore::Instance().EnumValue(resolved.Self(), index, value, ValueCursor(resolved));
        const LSTATUS result = [&] {
            if (status != RegistryStatus::Success) return ToWin32(status);
            if (!CopyName(value.name, valueName, valueNameLength)) return LSTATUS{ERROR_MORE_DATA};
            if (type != nullptr) *type = value.type;
            return CopyData(value.data, data, dataSize);
        }();
        if (value.data.capacity() > kKeptValueBuffer) value.data = {};
        return result;
    });
}

LSTATUS RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* values, DWORD* maxValueNameLength,
                        DWORD* maxValueLength, FileTime* lastWriteTime) {
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        if (const LSTATUS error = Require(resolved, KEY_QUERY_VALUE)) return error;
        registry::KeyInfo info;
        const RegistryStatus status = RegistryStore::Instance().QueryInfo(resolved.Self(), info);
        if (status != RegistryStatus::Success) return ToWin32(status);
        if (subKeys != nullptr) *subKeys = info.subkeys;
        if (maxSubKeyLength != nullptr) *maxSubKeyLength = info.maxSubkeyNameLength;
        if (values != nullptr) *values = info.values;
        if (maxValueNameLength != nullptr) *maxValueNameLength = info.maxValueNameLength;
        if (maxValueLength != nullptr) *maxValueLength = info.maxValueDataSize;
        if (lastWriteTime != nullptr) *lastWriteTime = ToFileTime(info.lastWrite);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegFlushKey(HKEY key) {
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        // The whole hive is written through; a predefined key's own path need not exist for that.
        KeyLocator locator = resolved.Self();
        if (resolved.predefined) locator.relative.clear();
        return ToWin32(RegistryStore::Instance().Flush(locator));
    });
}

LSTATUS RegGetKeySecurity(HKEY key, DWORD securityInformation, void* descriptor, DWORD* descriptorSize) {
    if (descriptorSize == nullptr) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        const DWORD information = securityInformation & SecurityDescriptor::kAllParts;
        REGSAM needed = READ_CONTROL;
        if ((information & SACL_SECURITY_INFORMATION) != 0) needed |= registry::kAccessSystemSecurity;
        if (const LSTATUS error = Require(resolved, needed)) return error;
        std::vector<std::uint8_t> bytes;
        const RegistryStatus status = RegistryStore::Instance().GetSecurity(resolved.Self(), information, bytes);
        if (status != RegistryStatus::Success) return ToWin32(status);
        const auto size = static_cast<DWORD>(bytes.size());
        if (descriptor == nullptr || *descriptorSize < size) {
            *descriptorSize = size;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(descriptor, bytes.data(), size);
        *descriptorSize = size;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetKeySecurity(HKEY key, DWORD securityInformation, const void* descriptor) {
    const DWORD information = securityInformation & SecurityDescriptor::kAllParts;
    if (descriptor == nullptr || information == 0) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> LSTATUS {
        ResolvedKey resolved;
        if (const LSTATUS error = Resolve(key, resolved)) return error;
        REGSAM needed = 0;
        if ((information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0) {
            needed |= registry::kWriteOwner;
        }
        if ((information & DACL_SECURITY_INFORMATION) != 0) needed |= WRITE_DAC;
        if ((information & SACL_SECURITY_INFORMATION) != 0) needed |= registry::kAccessSystemSecurity;
        if (const LSTATUS error = Require(resolved, needed)) return error;
        const auto update = SecurityDescriptor::FromCaller(descriptor);
        if (!update) return ERROR_INVALID_PARAMETER;
        if (((information & OWNER_SECURITY_INFORMATION) != 0 && !update->HasOwner()) ||
            ((information & GROUP_SECURITY_INFORMATION) != 0 && !update->HasGroup())) {
            return ERROR_INVALID_PARAMETER;
        }
        return ToWin32(RegistryStore::Instance().SetSecurity(resolved.Self(), *update, information));
    });
}

}  // namespace platform
