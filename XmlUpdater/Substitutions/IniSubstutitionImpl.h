#pragma once

#include "XmlUpdater/Engine/ISubstitution.h"

namespace XMLUpdater::v3 {

// The INI handlers: the argument is file "|" section "@" key. The two handler classes differ only in whether the
// file holds scrambled values.
class CIniSubstutitionImpl : public ISubstitution {
public:
    std::wstring Substitute(const std::wstring& arguments, CSubstitutionManager* substitutor) override;

    // The value, or "!UNKNOWN" with one log line.
    static std::wstring GetIniValueImpl(const std::wstring& arguments, bool scrambled);

protected:
    explicit CIniSubstutitionImpl(bool scrambled) : scrambled_(scrambled) {}

private:
    bool scrambled_;
};

}  // namespace XMLUpdater::v3
