#pragma once

#include "XmlUpdater/Engine/IFileValidator.h"

#include <string>

namespace InstallCore {

// The script engine's file check in the installer: the system's own signature rules (FileValidator).
class ExtFileValidator : public XMLUpdater::v3::IFileValidator {
public:
    bool Validate(const std::wstring& path) override;
    bool Validate(int descriptor, const std::wstring& path) override;
    void Prefetch(const std::wstring& path) override;
    void Prepare() override;
};

}  // namespace InstallCore
