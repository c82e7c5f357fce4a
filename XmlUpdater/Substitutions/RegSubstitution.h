#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Substitutions/RegSubstitutionImpl.h"

namespace XMLUpdater::v3 {

// [REG:...] and [REG32:...]: a plain value from the 32-bit registry view.
class CRegSubstitution : public CRegSubstitutionImpl, public CSubstitutionFactorySupport<CRegSubstitution> {
public:
    CRegSubstitution() : CRegSubstitutionImpl(false, platform::KEY_WOW64_32KEY) {}
};

}  // namespace XMLUpdater::v3
