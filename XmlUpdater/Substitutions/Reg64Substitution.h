#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Substitutions/RegSubstitutionImpl.h"

namespace XMLUpdater::v3 {

// [REG64:...]: a plain value from the 64-bit registry view.
class CReg64Substitution : public CRegSubstitutionImpl, public CSubstitutionFactorySupport<CReg64Substitution> {
public:
    CReg64Substitution() : CRegSubstitutionImpl(false, platform::KEY_WOW64_64KEY) {}
};

}  // namespace XMLUpdater::v3
