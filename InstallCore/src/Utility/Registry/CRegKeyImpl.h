#pragma once

#include "InstallCore/src/Utility/Guid.h"
#include "platform/Registry.h"

#include <cstdint>

namespace InstallCore::internal {

using platform::DWORD;
using platform::HKEY;
using platform::LSTATUS;
using platform::REGSAM;

// The registry work behind InstallCore::CRegKey. Every typed read goes through QueryValue and every typed write
// through SetValue, so a derived implementation that overrides those two changes how all values travel.
// Results are Win32 error codes; nothing throws. String data crosses the store as UTF-16LE: character counts and
// byte sizes are in UTF-16 units, while the caller's buffers hold wchar_t.
// The virtual functions are declared in their fixed slot order; keep it when adding to the class.
class CRegKeyImpl {
public:
    CRegKeyImpl() noexcept = default;
    CRegKeyImpl(const CRegKeyImpl&) = delete;
    CRegKeyImpl& operator=(const CRegKeyImpl&) = delete;

    virtual ~CRegKeyImpl();

    virtual LSTATUS QueryValue(const wchar_t* valueName, DWORD* type, void* data, DWORD* bytes);
    virtual LSTATUS SetValue(const wchar_t* valueName, DWORD type, const void* data, DWORD bytes);
    virtual LSTATUS SetGUIDValue(const wchar_t* valueName, const GUID& value);
    virtual LSTATUS SetBinaryValue(const wchar_t* valueName, const void* data, DWORD bytes);
    virtual LSTATUS SetDWORDValue(const wchar_t* valueName, DWORD value);
    virtual LSTATUS SetQWORDValue(const wchar_t* valueName, std::uint64_t value);
    virtual LSTATUS SetStringValue(const wchar_t* valueName, const wchar_t* value, DWORD type = platform::REG_SZ);
    // value: NUL-terminated strings closed by an empty one.
    virtual LSTATUS SetMultiStringValue(const wchar_t* valueName, const wchar_t* value);
    virtual LSTATUS QueryGUIDValue(const wchar_t* valueName, GUID& value);
    virtual LSTATUS QueryBinaryValue(const wchar_t* valueName, void* data, DWORD* bytes);
    virtual LSTATUS QueryDWORDValue(const wchar_t* valueName, DWORD& value);
    virtual LSTATUS QueryQWORDValue(const wchar_t* valueName, std::uint64_t& value);
    // chars: in, the buffer's room; out, the characters read with the NUL (0 on any failure). A null buffer asks
    // for the size needed.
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
    virtual LSTATUS Close();
    virtual LSTATUS Flush();
    virtual HKEY Detach();
    virtual void Attach(HKEY key);
    virtual LSTATUS EnumKey(DWORD index, wchar_t* name, DWORD* nameLength, platform::FileTime* lastWriteTime = nullptr);
    // event: the waitable object to signal; the store has no change notifications yet.
    virtual LSTATUS NotifyChangeKeyValue(bool watchSubtree, DWORD notifyFilter, void* event, bool asynchronous = true);
    virtual LSTATUS DeleteSubKey(const wchar_t* subKey);
    virtual LSTATUS RecurseDeleteKey(const wchar_t* subKey);
    virtual LSTATUS DeleteValue(const wchar_t* valueName);
    virtual void SetDeleteOnClose(bool deleteOnClose);
    virtual bool GetDeleteOnClose() const;

private:
    LSTATUS CloseHeldKey() noexcept;

    HKEY key_ = nullptr;
    REGSAM view_ = 0;             // the view bits (access mask AND 0x300) of the held key; 0 when attached
    bool deleteOnClose_ = false;
};

}  // namespace InstallCore::internal
