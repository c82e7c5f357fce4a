/*
 * Keeps the command table and runs commands from it. Registering by factory ends in the overload
 * that takes a finished object, so both forms follow the same rules for names. Execute finds the
 * command, offers the run to the test hook, and otherwise calls the command with the shared
 * substitutor and event sender.
 */
#include "XmlUpdater/Engine/CommandManager.h"

#include "XmlUpdater/Engine/BuiltinRegistrations.h"
#include "XmlUpdater/Engine/Hound.h"
#include "XmlUpdater/Engine/RegistrationTable.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

namespace XMLUpdater::v3 {
namespace {
constexpr const wchar_t* kSource = L"CommandManager";
constexpr const wchar_t* kRegisterFunction = L"XMLUpdater::v3::CCommandManager::RegisterCommand";
}  // namespace

CCommandManager::CCommandManager(std::shared_ptr<CSubstitutionManager> substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender)
    : substitutor_(std::move(substitutor)), sender_(std::move(sender)) {
    // This calls back into the object, which works because the table and both shared pointers are
    // already constructed.
    RegisterBuiltinCommands(*this);
}

bool CCommandManager::RegisterCommand(const wchar_t* name, std::unique_ptr<ICommand> command) {
    return RegisterInTable(commands_, name, std::move(command), kSource, kRegisterFunction,
                           L"command (%s) already exists");
}

bool CCommandManager::RegisterCommand(const wchar_t* name, CommandFactory factory) {
    return RegisterFromFactory(factory, kSource, kRegisterFunction, [&](std::unique_ptr<ICommand> command) {
        return RegisterCommand(name, std::move(command));
    });
}

bool CCommandManager::Execute(const std::wstring& name, AttributeTable& attributes) {
    const auto found = commands_.find(name);
    if (found == commands_.end() || !found->second) {
        XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::CCommandManager::Execute",
                       L"command (%s) doesn't exist or is invalid", name.c_str());
        return false;
    }
    // The lookup comes first, so a name outside the table never reaches the hook. When the hook
    // takes the command, the registered one does not run and CommandResult is not called.
    if (Hound::InterestingCommand(attributes, substitutor_.get())) {
        return Hound::Command(attributes, substitutor_.get());
    }
    bool result = found->second->Execute(attributes, substitutor_.get(), sender_);
    Hound::CommandResult(attributes, substitutor_.get(), result);
    return result;
}

}  // namespace XMLUpdater::v3
