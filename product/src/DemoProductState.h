#pragma once

#include <string>

namespace QdxDemo {

// What the machine's registry says about the demo product: the values its instruction script writes under the
// product key, read in the 64-bit view as the installer's checks read them.
class DemoProductState {
public:
    static constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";
    static constexpr const wchar_t* kInstallPathValue = L"install_path";
    static constexpr const wchar_t* kVersionValue = L"version";

    // Reads the product key of the current machine root; an absent key or value reads as empty.
    static DemoProductState Read();

    bool Installed() const { return !installPath_.empty(); }
    const std::wstring& InstallPath() const { return installPath_; }
    const std::wstring& Version() const { return version_; }

private:
    std::wstring installPath_;
    std::wstring version_;
};

}  // namespace QdxDemo
