#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"

namespace InstallCore {

// [ENV:name]: the process's environment variable as it stands (references in it are not expanded); when the
// process has none, the machine's value of a Windows variable of that name (WINDIR, PROGRAMFILES ...); else
// empty text.
class EnvSubstitution : public XMLUpdater::v3::ISubstitution,
                        public XMLUpdater::v3::CSubstitutionFactorySupport<EnvSubstitution> {
public:
    std::wstring Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager* substitutor) override;
};

}  // namespace InstallCore
