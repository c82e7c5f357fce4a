#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"

#include <cstddef>

namespace XMLUpdater::v3 {

// [DIR:identifier]: a folder of the machine by its CSIDL-style identifier (exact, case-sensitive), "TEMP_DIR"
// for the temporary-files folder (with a trailing separator), or the 64-bit program folders that depend on the
// engine variable `plat`.
class CDirSubstitution : public ISubstitution, public CSubstitutionFactorySupport<CDirSubstitution> {
public:
    std::wstring Substitute(const std::wstring& arguments, CSubstitutionManager* substitutor) override;

    // Longest environment value accepted, in characters.
    static constexpr std::size_t kMaximumVariableLength = 259;

private:
    static std::wstring ProgramFolderX64(const wchar_t* variable64, const wchar_t* variable32,
                                         CSubstitutionManager* substitutor);
    static std::wstring TempFolder();
    static std::wstring KnownFolder(const std::wstring& identifier);
};

}  // namespace XMLUpdater::v3
