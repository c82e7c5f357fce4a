// The native face of the registry store: counted names, NTSTATUS results and the native information records, over
// the same store and handle table as the Win32 face.
#include "platform/registry/NtRegistry.h"

#include "KeyAccess.h"
#include "KeyHandleTable.h"
#include "RegistryChangeHub.h"
#include "NtRegistryStatus.h"
#include "RegistryStore.h"

#include "platform/identity/Identity.h"
#include "platform/text/TextEncoding.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace platform {
namespace {

using registry::KeyLocator;
using registry::KeyName;
using registry::KeyRef;
using registry::RegistryStatus;
using registry::RegistryStore;
using registry::ToNtStatus;
using registry::STATUS_CANNOT_DELETE;
using registry::STATUS_INSUFFICIENT_RESOURCES;
using registry::STATUS_OBJECT_PATH_SYNTAX_BAD;
using registry::STATUS_REGISTRY_IO_FAILED;

template <class Body>
NTSTATUS Guarded(Body&& body) noexcept {
    if (RegistryStore::Closed()) return STATUS_REGISTRY_IO_FAILED;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    } catch (...) {
        return STATUS_REGISTRY_IO_FAILED;
    }
}

// The text of a counted name: a byte length that is not whole characters or exceeds the buffer is refused.
NTSTATUS NameText(const UnicodeString* name, std::wstring& text) {
    text.clear();
    if (name == nullptr) return STATUS_SUCCESS;
    if (name->Length % sizeof(wchar_t) != 0 || name->Length > name->MaximumLength) return STATUS_INVALID_PARAMETER;
    if (name->Length != 0 && name->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    if (name->Length != 0) text.assign(name->Buffer, name->Length / sizeof(wchar_t));
    return STATUS_SUCCESS;
}

bool SameName(const KeyName& name, const wchar_t* wanted) { return name.folded == registry::FoldName(wanted); }

// Turns an absolute native name into a hive and the path inside it.
NTSTATUS ResolveAbsolute(const std::wstring& text, KeyLocator& locator) {
    if (text.empty() || text[0] != L'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    auto names = registry::SplitKeyPath(text.c_str());
    if (names.empty() || !SameName(names[0], L"REGISTRY")) return STATUS_OBJECT_NAME_NOT_FOUND;
    // There is no key above the hives here: "\Registry" itself opens as the machine hive's root, so that walks
    // that open every level of a path from the top get through it.
    if (names.size() == 1) {
        locator.base = RegistryStore::Instance().HiveRoot(registry::HiveKind::Machine);
        locator.relative.clear();
        return STATUS_SUCCESS;
    }
    auto rest = names.begin() + 2;
    registry::HiveKind hive;
    if (SameName(names[1], L"MACHINE")) {
        hive = registry::HiveKind::Machine;
    } else if (SameName(names[1], L"USER")) {
        hive = registry::HiveKind::Users;
        std::wstring own;
        const auto sid = UnixUserSid(CurrentUserId());
        if (names.size() > 2 && ConvertSidToStringSid(sid.data(), sid.size(), own) && SameName(names[2], own.c_str())) {
            hive = registry::HiveKind::User;  // this user's own hive is the one HKEY_CURRENT_USER opens
            ++rest;
        }
    } else {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    locator.base = RegistryStore::Instance().HiveRoot(hive);
    locator.relative.assign(std::make_move_iterator(rest), std::make_move_iterator(names.end()));
    return STATUS_SUCCESS;
}

struct ResolvedHandle {
    REGSAM access = 0;
    REGSAM view = 0;
    std::shared_ptr<const RegistryKeyObject> object;
    // Read from the object, not copied: a call through a handle pays for no copy of its path.
    const KeyLocator& Self() const { return object->self; }
};

NTSTATUS ResolveHandle(HKEY key, ResolvedHandle& resolved) {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    const auto object = registry::KeyHandleTable::Instance().Find(key);
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    resolved.access = object->access;
    resolved.view = object->view;
    resolved.object = object;
    return STATUS_SUCCESS;
}

NTSTATUS Require(const ResolvedHandle& key, REGSAM rights) {
    return (key.access & rights) == rights ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// Where the attributes point, in the view the access mask asks for (else the root handle's view).
NTSTATUS Target(const KeyObjectAttributes* attributes, ACCESS_MASK access, KeyLocator& locator, REGSAM& view) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    std::wstring text;
    if (const NTSTATUS status = NameText(attributes->ObjectName, text); !NtSuccess(status)) return status;
    const REGSAM bits = access & KEY_WOW64_RES;
    if (bits == KEY_WOW64_RES) return STATUS_INVALID_PARAMETER;
    if (attributes->RootDirectory == nullptr) {
        if (const NTSTATUS status = ResolveAbsolute(text, locator); !NtSuccess(status)) return status;
        view = bits;
    } else {
        if (!text.empty() && text[0] == L'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        ResolvedHandle root;
        if (const NTSTATUS status = ResolveHandle(attributes->RootDirectory, root); !NtSuccess(status)) return status;
        locator = root.Self();
        auto names = registry::SplitKeyPath(text.c_str());
        locator.relative.insert(locator.relative.end(), std::make_move_iterator(names.begin()),
                                std::make_move_iterator(names.end()));
        view = bits != 0 ? bits : root.view;
    }
    locator.view32 = view == KEY_WOW64_32KEY;
    return STATUS_SUCCESS;
}

// Copies a record the native way: nothing when not even its fixed part fits, the fixed part and as much of the
// rest as fits otherwise.
NTSTATUS CopyRecord(const std::vector<std::uint8_t>& record, std::uint32_t fixedSize, void* information,
                    std::uint32_t length, std::uint32_t* resultLength) {
    if (resultLength != nullptr) *resultLength = static_cast<std::uint32_t>(record.size());
    if (length < fixedSize) return STATUS_BUFFER_TOO_SMALL;
    if (information == nullptr) return STATUS_INVALID_PARAMETER;
    if (length < record.size()) {
        std::memcpy(information, record.data(), fixedSize);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(information, record.data(), record.size());
    return STATUS_SUCCESS;
}

template <class Header>
std::vector<std::uint8_t> RecordOf(const Header& header, std::size_t headerSize, const void* tail,
                                   std::size_t tailSize) {
    std::vector<std::uint8_t> record(headerSize + tailSize, 0);
    std::memcpy(record.data(), &header, sizeof(Header) < headerSize ? sizeof(Header) : headerSize);
    if (tailSize != 0) std::memcpy(record.data() + headerSize, tail, tailSize);
    return record;
}

std::uint32_t NameBytes(const std::wstring& name) { return static_cast<std::uint32_t>(name.size() * sizeof(wchar_t)); }

NTSTATUS ValueRecord(std::uint32_t informationClass, const std::wstring& name, std::uint32_t type,
                     const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& record,
                     std::uint32_t& fixedSize) {
    const auto dataLength = static_cast<std::uint32_t>(data.size());
    switch (informationClass) {
        case KeyValueBasicInformation: {
            const KeyValueBasicInformationRecord header{0, type, NameBytes(name)};
            record = RecordOf(header, kKeyValueBasicInformationHeader, name.data(), NameBytes(name));
            fixedSize = kKeyValueBasicInformationHeader;
            return STATUS_SUCCESS;
        }
        case KeyValueFullInformation: {
            const std::uint32_t dataOffset = (kKeyValueFullInformationHeader + NameBytes(name) + 7u) & ~7u;
            const KeyValueFullInformationRecord header{0, type, dataOffset, dataLength, NameBytes(name)};
            record = RecordOf(header, kKeyValueFullInformationHeader, name.data(), NameBytes(name));
            record.resize(dataOffset + dataLength, 0);
            if (dataLength != 0) std::memcpy(record.data() + dataOffset, data.data(), dataLength);
            fixedSize = kKeyValueFullInformationHeader;
            return STATUS_SUCCESS;
        }
        case KeyValuePartialInformation: {
            const KeyValuePartialInformationRecord header{0, type, dataLength};
            record = RecordOf(header, kKeyValuePartialInformationHeader, data.data(), dataLength);
            fixedSize = kKeyValuePartialInformationHeader;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
}

}  // namespace

NTSTATUS NtOpenKeyEx(HKEY* key, ACCESS_MASK access, const KeyObjectAttributes* attributes,
                     std::uint32_t /*openOptions*/) noexcept {
    if (key == nullptr) return STATUS_ACCESS_VIOLATION;
    *key = nullptr;
    return Guarded([&]() -> NTSTATUS {
        KeyLocator locator;
        REGSAM view = 0;
        if (const NTSTATUS status = Target(attributes, access, locator, view); !NtSuccess(status)) return status;
        KeyRef opened;
        const RegistryStatus found = RegistryStore::Instance().OpenKey(locator, opened);
        if (found != RegistryStatus::Success) return ToNtStatus(found);
        REGSAM granted = 0;
        const RegistryStatus grant = registry::GrantKeyAccess(access, RegistryStore::CanWrite(opened), granted);
        if (grant != RegistryStatus::Success) return ToNtStatus(grant);
        *key = registry::KeyHandleTable::Instance().Add(RegistryKeyObject{std::move(opened), granted, view});
        return STATUS_SUCCESS;
    });
}

NTSTATUS NtCreateKey(HKEY* key, ACCESS_MASK access, const KeyObjectAttributes* attributes,
                     std::uint32_t /*titleIndex*/, const UnicodeString* className, std::uint32_t createOptions,
                     std::uint32_t* disposition) noexcept {
    if (key == nullptr) return STATUS_ACCESS_VIOLATION;
    *key = nullptr;
    if (disposition != nullptr) *disposition = 0;
    if ((createOptions & REG_OPTION_CREATE_LINK) != 0) return STATUS_NOT_SUPPORTED;
    return Guarded([&]() -> NTSTATUS {
        KeyLocator locator;
        REGSAM view = 0;
        if (const NTSTATUS status = Target(attributes, access, locator, view); !NtSuccess(status)) return status;
        // The native call makes one key: its parent must be there already.
        if (!locator.relative.empty()) {
            KeyLocator parent = locator;
            parent.relative.pop_back();
            KeyRef parentKey;
            const RegistryStatus found = RegistryStore::Instance().OpenKey(parent, parentKey);
            if (found != RegistryStatus::Success) return ToNtStatus(found);
        }
        registry::CreateRequest request;
        request.isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
        std::wstring classText;
        if (const NTSTATUS status = NameText(className, classText); !NtSuccess(status)) return status;
        if (className != nullptr) request.className = WideToUtf8(classText);

        REGSAM granted = 0;
        const RegistryStatus grant =
            registry::GrantKeyAccess(access, RegistryStore::CanWrite(locator.base), granted);
        if (grant != RegistryStatus::Success) return ToNtStatus(grant);

        KeyRef opened;
        bool created = false;
        const RegistryStatus status = RegistryStore::Instance().CreateKey(locator, request, opened, created);
        if (status != RegistryStatus::Success) return ToNtStatus(status);
        *key = registry::KeyHandleTable::Instance().Add(RegistryKeyObject{std::move(opened), granted, view});
        if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    });
}

NTSTATUS NtQueryKey(HKEY key, std::uint32_t informationClass, void* information, std::uint32_t length,
                    std::uint32_t* resultLength) noexcept {
    return Guarded([&]() -> NTSTATUS {
        ResolvedHandle resolved;
        if (const NTSTATUS status = ResolveHandle(key, resolved); !NtSuccess(status)) return status;
        if (const NTSTATUS status = Require(resolved, KEY_QUERY_VALUE); !NtSuccess(status)) return status;
        registry::KeyInfo info;
        if (const auto status = RegistryStore::Instance().QueryInfo(resolved.Self(), info);
            status != RegistryStatus::Success) {
            return ToNtStatus(status);
        }
        std::vector<std::uint8_t> record;
        if (informationClass == KeyBasicInformation) {
            const std::wstring name =
                resolved.Self().base.path.empty() ? std::wstring() : Utf8ToWide(resolved.Self().base.path.back().text);
            const KeyBasicInformationRecord header{info.lastWrite, 0, NameBytes(name)};
            record = RecordOf(header, kKeyBasicInformationHeader, name.data(), NameBytes(name));
            return CopyRecord(record, kKeyBasicInformationHeader, information, length, resultLength);
        }
        if (informationClass == KeyFullInformation) {
            const KeyFullInformationRecord header{info.lastWrite,
                                                  0,
                                                  static_cast<std::uint32_t>(sizeof(KeyFullInformationRecord)),
                                                  0,
                                                  info.subkeys,
                                                  info.maxSubkeyNameLength * 2,
                                                  0,
                                                  info.values,
                                                  info.maxValueNameLength * 2,
                                                  info.maxValueDataSize};
            record = RecordOf(header, sizeof(header), nullptr, 0);
            return CopyRecord(record, sizeof(header), information, length, resultLength);
        }
        return STATUS_INVALID_INFO_CLASS;
    });
}

NTSTATUS NtQueryValueKey(HKEY key, const UnicodeString* valueName, std::uint32_t informationClass, void* information,
                         std::uint32_t length, std::uint32_t* resultLength) noexcept {
    return Guarded([&]() -> NTSTATUS {
        ResolvedHandle resolved;
        if (const NTSTATUS status = ResolveHandle(key, resolved); !NtSuccess(status)) return status;
        if (const NTSTATUS status = Require(resolved, KEY_QUERY_VALUE); !NtSuccess(status)) return status;
        std::wstring name;
        if (const NTSTATUS status = NameText(valueName, name); !NtSuccess(status)) return status;
        registry::StoredValue value;
        const RegistryStatus found =
            RegistryStore::Instance().QueryValue(resolved.Self(), registry::MakeKeyName(name), value);
        if (found != RegistryStatus::Success) return ToNtStatus(found);
        std::vector<std::uint8_t> record;
        std::uint32_t fixedSize = 0;
        if (const NTSTATUS status = ValueRecord(informationClass, name, value.type, value.data, record, fixedSize);
            !NtSuccess(status)) {
            return status;
        }
        return CopyRecord(record, fixedSize, information, length, resultLength);
    });
}

NTSTATUS NtSetValueKey(HKEY key, const UnicodeString* valueName, std::uint32_t /*titleIndex*/, std::uint32_t type,
                       const void* data, std::uint32_t dataSize) noexcept {
    if (dataSize != 0 && data == nullptr) return STATUS_INVALID_PARAMETER;
    return Guarded([&]() -> NTSTATUS {
        ResolvedHandle resolved;
        if (const NTSTATUS status = ResolveHandle(key, resolved); !NtSuccess(status)) return status;
        if (const NTSTATUS status = Require(resolved, KEY_SET_VALUE); !NtSuccess(status)) return status;
        std::wstring name;
        if (const NTSTATUS status = NameText(valueName, name); !NtSuccess(status)) return status;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return ToNtStatus(RegistryStore::Instance().SetValue(resolved.Self(), registry::MakeKeyName(name), type,
                                                             std::span<const std::uint8_t>(bytes, dataSize)));
    });
}

NTSTATUS NtDeleteValueKey(HKEY key, const UnicodeString* valueName) noexcept {
    return Guarded([&]() -> NTSTATUS {
        ResolvedHandle resolved;
        if (const NTSTATUS status = ResolveHandle(key, resolved); !NtSuccess(status)) return status;
        if (const NTSTATUS status = Require(resolved, KEY_SET_VALUE); !NtSuccess(status)) return status;
        std::wstring name;
        if (const NTSTATUS status = NameText(valueName, name); !NtSuccess(status)) return status;
        return ToNtStatus(RegistryStore::Instance().DeleteValue(resolved.Self(), registry::MakeKeyName(name)));
    });
}

NTSTATUS NtDeleteKey(HKEY key) noexcept {
    return Guarded([&]() -> NTSTATUS {
        ResolvedHandle resolved;
        if (const NTSTATUS status = ResolveHandle(key, resolved); !NtSuccess(status)) return status;
        if (const NTSTATUS status = Require(resolved, DELETE_ACCESS); !NtSuccess(status)) return status;
        const RegistryStatus status = RegistryStore::Instance().DeleteKey(resolved.Self());
        return status == RegistryStatus::HasSubkeys ? STATUS_CANNOT_DELETE : ToNtStatus(status);
    });
}

NTSTATUS NtEnumerateKey(HKEY key, std::uint32_t index, std::uint32_t informationClass, void* information,
                        std::uint32_t length, std::uint32_t* resultLength) noexcept {
    return Guarded([&]() -> NTSTATUS {
        ResolvedHandle resolved;
        if (const NTSTATUS status = ResolveHandle(key, resolved); !NtSuccess(status)) return status;
        if (const NTSTATUS status = Require(resolved, KEY_ENUMERATE_SUB_KEYS); !NtSuccess(status)) return status;
        if (informationClass != KeyBasicInformation) return STATUS_INVALID_INFO_CLASS;
        registry::SubkeyEntry entry;
        const RegistryStatus found =
            RegistryStore::Instance().EnumKey(resolved.Self(), index, entry, &resolved.object->subkeys);
        if (found != RegistryStatus::Success) return ToNtStatus(found);
        const std::wstring name = Utf8ToWide(entry.name);
        const KeyBasicInformationRecord header{entry.lastWrite, 0, NameBytes(name)};
        const auto record = RecordOf(header, kKeyBasicInformationHeader, name.data(), NameBytes(name));
        return CopyRecord(record, kKeyBasicInformationHeader, information, length, resultLength);
    });
}

NTSTATUS NtEnumerateValueKey(HKEY key, std::uint32_t index, std::uint32_t informationClass, void* information,
                             std::uint32_t length, std::uint32_t* resultLength) noexcept {
    return Guarded([&]() -> NTSTATUS {
        ResolvedHandle resolved;
        if (const NTSTATUS status = ResolveHandle(key, resolved); !NtSuccess(status)) return status;
        if (const NTSTATUS status = Require(resolved, KEY_QUERY_VALUE); !NtSuccess(status)) return status;
        registry::NamedValue value;
        const RegistryStatus found =
            RegistryStore::Instance().EnumValue(resolved.Self(), index, value, &resolved.object->values);
        if (found != RegistryStatus::Success) return ToNtStatus(found);
        std::vector<std::uint8_t> record;
        std::uint32_t fixedSize = 0;
        if (const NTSTATUS status =
                ValueRecord(informationClass, Utf8ToWide(value.name), value.type, value.data, record, fixedSize);
            !NtSuccess(status)) {
            return status;
        }
        return CopyRecord(record, fixedSize, information, length, resultLength);
    });
}

NTSTATUS NtRenameKey(HKEY key, const UnicodeString* /*newName*/) noexcept {
    return Guarded([&]() -> NTSTATUS {
        ResolvedHandle resolved;
        if (const NTSTATUS status = ResolveHandle(key, resolved); !NtSuccess(status)) return status;
        return STATUS_NOT_SUPPORTED;
    });
}

NTSTATUS NtCloseKey(HKEY key) noexcept {
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    return Guarded([&]() -> NTSTATUS {
        if (!registry::KeyHandleTable::Instance().Remove(key)) return STATUS_INVALID_HANDLE;
        registry::RegistryChangeHub::HandleClosed(key);
        return STATUS_SUCCESS;
    });
}

}  // namespace platform
