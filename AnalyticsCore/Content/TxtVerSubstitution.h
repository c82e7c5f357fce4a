#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"

#include <string>

namespace Orlix::Analytics {

// [TXTVER:path]: the version a text file names in its head ("$FileVersion=" then the version and a blank), or
// "!UNKNOWN".
class CTxtVerSubstitution : public XMLUpdater::v3::ISubstitution,
                            public XMLUpdater::v3::CSubstitutionFactorySupport<CTxtVerSubstitution> {
public:
    static constexpr std::size_t kHeadSize = 1023;

    std::wstring Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager* substitutor) override;

    // The version in a file's head (the bytes up to the first zero byte); "!UNKNOWN" with a log line otherwise.
    static std::wstring VersionFromHead(const std::string& head);
};

}  // namespace Orlix::Analytics
