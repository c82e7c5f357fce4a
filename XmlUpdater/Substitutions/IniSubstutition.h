#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Substitutions/IniSubstutitionImpl.h"

namespace XMLUpdater::v3 {

// [INI:file|section@key]: a value of a plain INI file.
class CIniSubstutition : public CIniSubstutitionImpl,
    public CSubstitutionFactorySupport<CIniSubstutition> {
public:
    CIniSubstutition() : CIniSubstutitionImpl(false) {}
};

}  // namespace XMLUpdater::v3
