#pragma once

#include <string>

namespace XMLUpdater::v3 {

// The host's answer to whether a downloaded, extracted or started file may be trusted.
class IFileValidator {
public:
    virtual ~IFileValidator() = default;
    virtual bool Validate(const std::wstring& path) = 0;
};

}  // namespace XMLUpdater::v3
