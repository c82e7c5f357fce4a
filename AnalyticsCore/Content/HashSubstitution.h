#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"

#include <string>

namespace Orlix::Analytics {

// [HASH:MD5@path]: the MD5 digest of the whole file as 32 lower-case hexadecimal digits, or "!UNKNOWN".
class CHashSubstitution : public XMLUpdater::v3::ISubstitution,
                          public XMLUpdater::v3::CSubstitutionFactorySupport<CHashSubstitution> {
public:
    std::wstring Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager* substitutor) override;
};

}  // namespace Orlix::Analytics
