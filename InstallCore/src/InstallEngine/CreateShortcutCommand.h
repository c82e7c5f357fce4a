#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"

#include <string>

namespace InstallCore {

// CREATESHORTCUT: a shortcut to a program is a desktop entry (DesktopEntry) written to `Destination`; a ".lnk"
// destination gets ".desktop" instead. The destination's folder must exist.
class CreateShortcutCommand : public XMLUpdater::v3::ICommand,
                              public XMLUpdater::v3::CCommandFactorySupport<CreateShortcutCommand> {
public:
    bool Execute(XMLUpdater::v3::AttributeTable& attributes, XMLUpdater::v3::CSubstitutionManager* substitutor,
                 std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender> sender) override;

    // Writes the shortcut; false (logged) when it could not be written.
    static bool CreateShortcut(const std::wstring& source, const std::wstring& arguments,
                               const std::wstring& description, const std::wstring& destination,
                               const std::wstring& appId);

    // Where the entry goes: the destination with a ".lnk" ending (any case) replaced by ".desktop".
    static std::wstring EntryPath(const std::wstring& destination);
};

}  // namespace InstallCore
