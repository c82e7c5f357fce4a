#pragma once

#include "platform/com/Guid.h"
#include "platform/registry/Registry.h"

#include <cstdint>
#include <string>

namespace CoreTech_mini::internal {

// Holds one registry key of the store and runs the typed operations over it: the one implementation behind both
// CoreTech_mini::CRegKey and InstallCore::CRegKey. Every typed read goes through QueryValue and every typed write
// through SetValue, so a derived class that overrides those two changes how all values travel.
// Results are Win32 error codes; nothing throws. String data crosses the store as UTF-16LE: character counts and
// byte sizes are in UTF-16 units, while the caller's buffers hold wchar_t.
// The virtual functions are declared in their fixed slot order; keep it when adding to the class.
class CRegKeyImpl {
public:
    using DWORD = platform::DWORD;
    using LSTATUS = platform::LSTATUS;
    using HKEY = platform::HKEY;
    using REGSAM = platform::REGSAM;

    CRegKeyImpl() = default;
    CRegKeyImpl(const CRegKeyImpl&) = delete;
    CRegKeyImpl& operator=(const CRegKeyImpl&) = delete;
    virtual ~CRegKeyImpl();

    virtual LSTATUS QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* bytes);
    virtual LSTATUS SetValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes);
    virtual LSTATUS SetGUIDValue(const wchar_t* name, const platform::GUID& guid);
    virtual LSTATUS SetBinaryValue(const wchar_t* name, const void* data, DWORD bytes);
    virtual LSTATUS SetDWORDValue(const wchar_t* name, DWORD value);
    virtual LSTATUS SetQWORDValue(const wchar_t* name, std::uint64_t value);
    virtual LSTATUS SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type = platform::REG_SZ);
    // multi: NUL-terminated strings closed by an empty one.
    virtual LSTATUS SetMultiStringValue(const wchar_t* name, const wchar_t* multi);
    virtual LSTATUS QueryGUIDValue(const wchar_t* name, platform::GUID& guid);
    virtual LSTATUS QueryBinaryValue(const wchar_t* name, void* data, DWORD* bytes);
    virtual LSTATUS QueryDWORDValue(const wchar_t* name, DWORD& value);
    virtual LSTATUS QueryQWORDValue(const wchar_t* name, std::uint64_t& value);
    virtual LSTATUS QueryStringValue(const wchar_t* name, std::wstring& text);
    // chars: in, the buffer's room; out, the characters read with the NUL (0 on any failure). A null buffer asks
    // for the size needed.
    virtual LSTATUS QueryStringValue(const wchar_t* name, wchar_t* buffer, DWORD* chars);
    virtual LSTATUS QueryMultiStringValue(const wchar_t* name, wchar_t* buffer, DWORD* chars);
    virtual LSTATUS GetKeySecurity(DWORD information, void* descriptor, DWORD* bytes);
    virtual LSTATUS SetKeySecurity(DWORD information, const void* descriptor);
    virtual LSTATUS Create(HKEY parent, const wchar_t* subKey, const wchar_t* className = nullptr,
                           DWORD options = platform::REG_OPTION_NON_VOLATILE,
                           REGSAM access = platform::KEY_READ | platform::KEY_WRITE,
                           const void* securityAttributes = nullptr, DWORD* disposition = nullptr);
    virtual LSTATUS Open(HKEY parent, const wchar_t* subKey, REGSAM access = platform::KEY_READ | platform::KEY_WRITE);
    virtual LSTATUS Close();
    virtual LSTATUS Flush();
    virtual HKEY Detach();
    virtual void Attach(HKEY key);
    virtual LSTATUS EnumKey(DWORD index, wchar_t* name, DWORD* nameLength, platform::FileTime* lastWrite = nullptr);
    // event: an auto-reset event of platform/registry/RegistryChange.h; the first committed change that matches the
    // filter, from any handle or process, signals it once. Asynchronous registrations only, as the store offers.
    virtual LSTATUS NotifyChangeKeyValue(bool watchSubtree, DWORD filter, int event, bool asynchronous = true);
    virtual LSTATUS DeleteSubKey(const wchar_t* subKey);
    virtual LSTATUS RecurseDeleteKey(const wchar_t* subKey);
    virtual LSTATUS DeleteValue(const wchar_t* name);
    virtual void SetDeleteOnClose(bool deleteOnClose);
    virtual bool GetDeleteOnClose() const;

    HKEY Handle() const noexcept { return key_; }

private:
    LSTATUS HoldNew(HKEY key, REGSAM access);
    LSTATUS CloseHeldKey() noexcept;

    HKEY key_ = nullptr;
    REGSAM view_ = 0;             // the view bits (access mask AND 0x300) of the held key; 0 when attached
    bool deleteOnClose_ = false;
};

}  // namespace CoreTech_mini::internal
