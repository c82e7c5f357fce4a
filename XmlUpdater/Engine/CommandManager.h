#pragma once

#include "XmlUpdater/Engine/AttributeTable.h"
#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ICommand.h"
#include "XmlUpdater/Engine/IEventSender.h"

#include <map>
#include <memory>
#include <string>

namespace XMLUpdater::v3 {

class CSubstitutionManager;

// The command table: names (exact, case-sensitive) to the command that runs them.
class CCommandManager {
public:
    // Registers the built-in commands.
    CCommandManager(std::shared_ptr<CSubstitutionManager> substitutor,
                    std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender);
    CCommandManager(const CCommandManager&) = delete;
    CCommandManager& operator=(const CCommandManager&) = delete;

    // Takes the command in every case; a null name or command, or a name already taken, fails with a log line.
    bool RegisterCommand(const wchar_t* name, std::unique_ptr<ICommand> command);
    bool RegisterCommand(const wchar_t* name, CommandFactory factory);

    // Runs the named command (or lets the test hook run it); an unknown name fails.
    bool Execute(const std::wstring& name, AttributeTable& attributes);

    bool IsRegistered(const std::wstring& name) const { return commands_.count(name) != 0; }

private:
    std::shared_ptr<CSubstitutionManager> substitutor_;
    std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender_;
    std::map<std::wstring, std::unique_ptr<ICommand>> commands_;
};

}  // namespace XMLUpdater::v3
