#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"

namespace XMLUpdater::v3 {

// [FILE_EXISTS:path]: "TRUE" when a file or folder is at the path, else "FALSE".
class CFileExistsSubstitution : public ISubstitution,
                                public CSubstitutionFactorySupport<CFileExistsSubstitution> {
public:
    std::wstring Substitute(const std::wstring& arguments, CSubstitutionManager* substitutor) override;
};

}  // namespace XMLUpdater::v3
