#pragma once

#include "core-tech-mini/Registry/CRegKeyImpl.h"

#include <memory>

namespace CoreTech_mini {

// A registry key with the usual key-object operation set; forwards every call to a shared implementation.
// InstallCore::CRegKey is this key object too, over the same implementation.
class CRegKey {
public:
    using DWORD = platform::DWORD;
    using LSTATUS = platform::LSTATUS;
    using HKEY = platform::HKEY;
    using REGSAM = platform::REGSAM;

    explicit CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl = {});
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    virtual ~CRegKey();

    // Shares impl, or a new plain implementation when it is empty.
    void AttachImpl(std::shared_ptr<internal::CRegKeyImpl> impl);
    const std::shared_ptr<internal::CRegKeyImpl>& Impl() const noexcept { return impl_; }

    virtual LSTATUS QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* bytes);
    virtual LSTATUS SetValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes);
    virtual LSTATUS SetGUIDValue(const wchar_t* name, const platform::GUID& guid);
    virtual LSTATUS SetBinaryValue(const wchar_t* name, const void* data, DWORD bytes);
    virtual LSTATUS SetDWORDValue(const wchar_t* name, DWORD value);
    virtual LSTATUS SetQWORDValue(const wchar_t* name, std::uint64_t value);
    virtual LSTATUS SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type = platform::REG_SZ);
    virtual LSTATUS SetMultiStringValue(const wchar_t* name, const wchar_t* multi);
    virtual LSTATUS QueryGUIDValue(const wchar_t* name, platform::GUID& guid);
    virtual LSTATUS QueryBinaryValue(const wchar_t* name, void* data, DWORD* bytes);
    virtual LSTATUS QueryDWORDValue(const wchar_t* name, DWORD& value);
    virtual LSTATUS QueryQWORDValue(const wchar_t* name, std::uint64_t& value);
    virtual LSTATUS QueryStringValue(const wchar_t* name, std::wstring& text);
    virtual LSTATUS QueryStringValue(const wchar_t* name, wchar_t* buffer, DWORD* chars);
    virtual LSTATUS QueryMultiStringValue(const wchar_t* name, wchar_t* buffer, DWORD* chars);
    virtual LSTATUS GetKeySecurity(DWORD information, void* descriptor, DWORD* bytes);
    virtual LSTATUS SetKeySecurity(DWORD information, const void* descriptor);
    virtual LSTATUS Create(HKEY parent, const wchar_t* subKey, const wchar_t* className = nullptr,
                           DWORD options = platform::REG_OPTION_NON_VOLATILE,
                           REGSAM access = platform::KEY_READ | platform::KEY_WRITE,
                           const void* securityAttributes = nullptr, DWORD* disposition = nullptr);
    virtual LSTATUS Open(HKEY parent, const wchar_t* subKey, REGSAM access = platform::KEY_READ | platform::KEY_WRITE);
    virtual LSTATUS Flush();
    virtual LSTATUS EnumKey(DWORD index, wchar_t* name, DWORD* nameLength, platform::FileTime* lastWrite = nullptr);
    virtual LSTATUS NotifyChangeKeyValue(bool watchSubtree, DWORD filter, int event, bool asynchronous = true);
    virtual LSTATUS DeleteSubKey(const wchar_t* subKey);
    virtual LSTATUS RecurseDeleteKey(const wchar_t* subKey);
    virtual LSTATUS DeleteValue(const wchar_t* name);

private:
    std::shared_ptr<internal::CRegKeyImpl> impl_;
};

}  // namespace CoreTech_mini
