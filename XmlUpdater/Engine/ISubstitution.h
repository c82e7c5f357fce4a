#pragma once

#include <string>

namespace XMLUpdater::v3 {

class CSubstitutionManager;

// A bracket handler: [NAME:arguments] becomes what Substitute returns for the arguments. Handlers never fail an
// expansion: on any error they log one line and answer "!UNKNOWN".
class ISubstitution {
public:
    virtual std::wstring Substitute(const std::wstring& arguments, CSubstitutionManager* substitutor) = 0;
    virtual ~ISubstitution() = default;
};

}  // namespace XMLUpdater::v3
