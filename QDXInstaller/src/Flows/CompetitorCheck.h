#pragma once

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/Utility/Windows/AppsAndFeatures.h"
#include "QDXInstaller/src/Flows/FoundProducts.h"

#include <string>

namespace Installer {

// Looks for security products of other vendors, named in "config\xml\detections.xml" by exact display name or
// by a regular expression over the whole display name, among the installed programs. Made anew for every run.
class CompetitorCheck {
public:
    static constexpr const wchar_t* kDetectionsResource = L"config\\xml\\detections.xml";

    // The resource manager is borrowed for the life of the check.
    explicit CompetitorCheck(const InstallCore::ResourceManager& resources);
    CompetitorCheck(const CompetitorCheck&) = delete;
    CompetitorCheck& operator=(const CompetitorCheck&) = delete;

    virtual ~CompetitorCheck() = default;
    // True when no listed product is installed. Missing or broken data, or an installed-programs list that
    // cannot be read completely, searches nothing.
    virtual bool Check(InstallCore::AppsAndFeatures& installedPrograms);
    virtual const FoundProducts& GetFoundProducts() const;

private:
    bool LoadDetections(std::wstring& text) const;
    // Moves every match out of `installed` into the found map.
    void FindCompetitors(std::wstring& text, InstallCore::InstalledApps& installed);

    const InstallCore::ResourceManager& resources_;
    FoundProducts found_;
};

}  // namespace Installer
