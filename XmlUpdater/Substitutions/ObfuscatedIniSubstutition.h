#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Substitutions/IniSubstutitionImpl.h"

namespace XMLUpdater::v3 {

// [INO:file|section@key]: a value of an INI file that holds scrambled values.
class CObfuscatedIniSubstutition : public CIniSubstutitionImpl,
    public CSubstitutionFactorySupport<CObfuscatedIniSubstutition> {
public:
    CObfuscatedIniSubstutition() : CIniSubstutitionImpl(true) {}
};

}  // namespace XMLUpdater::v3
