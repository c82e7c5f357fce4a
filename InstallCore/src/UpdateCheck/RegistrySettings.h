#pragma once

#include "InstallCore/src/UpdateCheck/ISettings.h"

#include <memory>

namespace InstallCore {

class CRegKey;

// Text values under one key of HKEY_LOCAL_MACHINE, 64-bit view. Values are read through a buffer of
// kValueBufferBytes: a longer value reads as empty text, as does a value that is not REG_SZ or REG_EXPAND_SZ or
// whose data does not end with its terminator.
class RegistrySettings : public ISettings {
public:
    static constexpr std::size_t kValueBufferBytes = 512;

    RegistrySettings();
    ~RegistrySettings() override;
    RegistrySettings(const RegistrySettings&) = delete;
    RegistrySettings& operator=(const RegistrySettings&) = delete;

    bool Open(const std::wstring& subKey) override;
    void Close() override;
    std::wstring GetValue(const std::wstring& name) override;
    bool SetValue(const std::wstring& name, const std::wstring& value) override;

private:
    std::unique_ptr<CRegKey> key_;
};

}  // namespace InstallCore
