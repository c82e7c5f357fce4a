#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Substitutions/RegSubstitutionImpl.h"

namespace XMLUpdater::v3 {

// [RGO:...] and [RGO32:...]: a scrambled value from the 32-bit registry view.
class CObfuscatedRegSubstitution : public CRegSubstitutionImpl,
    public CSubstitutionFactorySupport<CObfuscatedRegSubstitution> {
public:
    CObfuscatedRegSubstitution() : CRegSubstitutionImpl(true, platform::KEY_WOW64_32KEY) {}
};

}  // namespace XMLUpdater::v3
