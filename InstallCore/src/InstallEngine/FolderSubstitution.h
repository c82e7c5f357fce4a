#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"

namespace InstallCore {

// [FOLDER:name]: the path of FOLDERID_CommonPrograms or FOLDERID_PublicDesktop (names exact, case-sensitive) as
// the machine layout places them; "!UNKNOWN" for any other name.
class FolderSubstitution : public XMLUpdater::v3::ISubstitution,
                           public XMLUpdater::v3::CSubstitutionFactorySupport<FolderSubstitution> {
public:
    std::wstring Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager* substitutor) override;
};

}  // namespace InstallCore
