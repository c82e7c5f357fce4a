#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Substitutions/RegSubstitutionImpl.h"

namespace XMLUpdater::v3 {

// [OREGISTRY:...]: a scrambled value from the process's own registry view.
class CObfuscatedRegistrySubstitution : public CRegSubstitutionImpl,
    public CSubstitutionFactorySupport<CObfuscatedRegistrySubstitution> {
public:
    CObfuscatedRegistrySubstitution() : CRegSubstitutionImpl(true, 0) {}
};

}  // namespace XMLUpdater::v3
