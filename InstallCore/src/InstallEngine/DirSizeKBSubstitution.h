#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"

namespace InstallCore {

// [DIR_SIZE_KB:path]: the size of the files below the folder in KiB, rounded up; links are not followed.
// "!UNKNOWN" when the path is no folder.
class DirSizeKBSubstitution : public XMLUpdater::v3::ISubstitution,
                              public XMLUpdater::v3::CSubstitutionFactorySupport<DirSizeKBSubstitution> {
public:
    std::wstring Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager* substitutor) override;
};

}  // namespace InstallCore
