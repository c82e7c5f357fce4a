#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Substitutions/RegSubstitutionImpl.h"

namespace XMLUpdater::v3 {

// [REGISTRY:...]: a plain value from the process's own registry view.
class CRegistrySubstitution : public CRegSubstitutionImpl, public CSubstitutionFactorySupport<CRegistrySubstitution> {
public:
    CRegistrySubstitution() : CRegSubstitutionImpl(false, 0) {}
};

}  // namespace XMLUpdater::v3
