#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Substitutions/RegSubstitutionImpl.h"

namespace XMLUpdater::v3 {

// [RGO64:...]: a scrambled value from the 64-bit registry view.
class CObfuscatedReg64Substitution : public CRegSubstitutionImpl,
    public CSubstitutionFactorySupport<CObfuscatedReg64Substitution> {
public:
    CObfuscatedReg64Substitution() : CRegSubstitutionImpl(true, platform::KEY_WOW64_64KEY) {}
};

}  // namespace XMLUpdater::v3
