#pragma once

#include "InstallCore/src/Utility/Registry/CRegKeyImpl.h"
#include "InstallCore/src/Utility/Registry/RegistryRootKeys.h"

#include <memory>

namespace InstallCore {

// A registry key object: holds at most one open key and forwards every call unchanged to its implementation.
// The key is closed when the object is destroyed; two objects sharing one implementation share one key, and the
// first one destroyed closes it for both. Results are Win32 error codes; nothing throws.
// The virtual functions are declared in their fixed slot order; keep it when adding to the class.
class CRegKey {
public:
    using DWORD = platform::DWORD;
    using HKEY = platform::HKEY;
    using LSTATUS = platform::LSTATUS;
    using REGSAM = platform::REGSAM;

    // An empty implementation makes the object create its own.
    explicit CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl = nullptr);
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    virtual ~CRegKey();

    virtual LSTATUS QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes);
    virtual LSTATUS SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes);
    virtual LSTATUS SetGUIDValue(const wchar_t* valueName, const GUID& value);
    virtual LSTATUS SetBinaryValue(const wchar_t* valueName, const void* data, DWORD bytes);
    virtual LSTATUS SetDWORDValue(const wchar_t* valueName, DWORD value);
    virtual LSTATUS SetQWORDValue(const wchar_t* valueName, std::uint64_t value);
    virtual LSTATUS SetStringValue(const wchar_t* valueName, const wchar_t* value, DWORD type = platform::REG_SZ);
    virtual LSTATUS SetMultiStringValue(const wchar_t* valueName, const wchar_t* value);
    virtual LSTATUS QueryGUIDValue(const wchar_t* valueName, GUID& value);
    virtual LSTATUS QueryBinaryValue(const wchar_t* valueName, void* data, DWORD* bytes);
    virtual LSTATUS QueryDWORDValue(const wchar_t* valueName, DWORD& value);
    virtual LSTATUS QueryQWORDValue(const wchar_t* valueName, std::uint64_t& value);
    virtual LSTATUS QueryStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars);
    virtual LSTATUS QueryMultiStringValue(const wchar_t* valueName, wchar_t* buffer, DWORD* chars);
    virtual LSTATUS GetKeySecurity(DWORD securityInformation, void* descriptor, DWORD* bytes);
    virtual LSTATUS SetKeySecurity(DWORD securityInformation, const void* descriptor);
    virtual LSTATUS Create(HKEY parent, const wchar_t* subKey, const wchar_t* className = nullptr,
                           DWORD options = platform::REG_OPTION_NON_VOLATILE,
                           REGSAM access = platform::KEY_READ | platform::KEY_WRITE,
                           const void* securityAttributes = nullptr, DWORD* disposition = nullptr);
    virtual LSTATUS Open(HKEY parent, const wchar_t* subKey,
                         REGSAM access = platform::KEY_READ | platform::KEY_WRITE);
    virtual LSTATUS Flush();
    virtual LSTATUS EnumKey(DWORD index, wchar_t* name, DWORD* nameLength, platform::FileTime* lastWriteTime = nullptr);
    virtual LSTATUS NotifyChangeKeyValue(bool watchSubtree, DWORD notifyFilter, void* event, bool asynchronous = true);
    virtual LSTATUS DeleteSubKey(const wchar_t* subKey);
    virtual LSTATUS RecurseDeleteKey(const wchar_t* subKey);
    virtual LSTATUS DeleteValue(const wchar_t* valueName);

    // For callers that are done with the key before the object goes. Not a virtual slot, so the slot order
    // above is unchanged; harmless when no key is held.
    LSTATUS Close();

private:
    std::shared_ptr<internal::CRegKeyImpl> impl_;
};

}  // namespace InstallCore
