#pragma once

#include "XmlUpdater/Engine/ISubstitution.h"

#include "platform/registry/Registry.h"

namespace XMLUpdater::v3 {

// The registry handlers: the argument is [hive "|"] key "@" value name. Each handler class only fixes whether the
// value is stored scrambled and which registry view is read.
class CRegSubstitutionImpl : public ISubstitution {
public:
    std::wstring Substitute(const std::wstring& arguments, CSubstitutionManager* substitutor) override;

    // The value as text: REG_SZ as its text up to the first NUL, REG_DWORD and REG_QWORD as decimal numbers,
    // any other type as the decimal value of its first data byte. "" when the value name is empty and the key
    // exists; "!UNKNOWN" on every failure, with one log line.
    static std::wstring GetRegKeyImplDetails(const std::wstring& arguments, bool scrambled, platform::REGSAM view);

    // Hive prefix before the first "|": HKCU, HKCR, HKCC, HKU (exact, upper case); anything else is HKLM.
    static platform::HKEY HiveFromPrefix(const std::wstring& prefix);

    // Buffer for one value: a value needs at most kValueBufferBytes - 1 bytes.
    static constexpr platform::DWORD kValueBufferBytes = 1024;

protected:
    CRegSubstitutionImpl(bool scrambled, platform::REGSAM view) : scrambled_(scrambled), view_(view) {}

private:
    bool scrambled_;
    platform::REGSAM view_;
};

}  // namespace XMLUpdater::v3
