/*
 * Fills the engine's three plug-in tables. Each function hands its manager pairs of a name and a
 * static Create function, and does nothing else: no state is kept here and the results of the
 * registrations are not looked at. Adding a built-in plug-in means including its header and adding
 * one line to the function for its kind.
 */
#include "XmlUpdater/Engine/BuiltinRegistrations.h"

#include "XmlUpdater/Commands/ExecuteLocalCommand.h"
#include "XmlUpdater/Commands/ExtractCabLocalCommand.h"
#include "XmlUpdater/Commands/LogCommand.h"
#include "XmlUpdater/Commands/RegistryCommand.h"
#include "XmlUpdater/Commands/SendEventCommand.h"
#include "XmlUpdater/Commands/SetCustomDimensionCommand.h"
#include "XmlUpdater/Commands/SetReg32Command.h"
#include "XmlUpdater/Commands/SetReg64Command.h"
#include "XmlUpdater/Commands/SetRegistryCommand.h"
#include "XmlUpdater/Commands/SetVariableCommand.h"
#include "XmlUpdater/Engine/CommandManager.h"
#include "XmlUpdater/Engine/PreconditionManager.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Preconditions/CoinflipPrecondition.h"
#include "XmlUpdater/Preconditions/DateDeltaPrecondition.h"
#include "XmlUpdater/Preconditions/DatePrecondition.h"
#include "XmlUpdater/Preconditions/NumberPrecondition.h"
#include "XmlUpdater/Preconditions/StringPrecondition.h"
#include "XmlUpdater/Preconditions/VersionPrecondition.h"
#include "XmlUpdater/Substitutions/DateSubstitution.h"
#include "XmlUpdater/Substitutions/DirSubstitution.h"
#include "XmlUpdater/Substitutions/FileExistsSubstitution.h"
#include "XmlUpdater/Substitutions/FileVersionSubstitution.h"
#include "XmlUpdater/Substitutions/IniSubstutition.h"
#include "XmlUpdater/Substitutions/ObfuscatedIniSubstutition.h"
#include "XmlUpdater/Substitutions/ObfuscatedReg64Substitution.h"
#include "XmlUpdater/Substitutions/ObfuscatedRegSubstitution.h"
#include "XmlUpdater/Substitutions/ObfuscatedRegistrySubstitution.h"
#include "XmlUpdater/Substitutions/Reg64Substitution.h"
#include "XmlUpdater/Substitutions/RegSubstitution.h"
#include "XmlUpdater/Substitutions/RegistrySubstitution.h"

namespace XMLUpdater::v3 {

// The names are what scripts write, so renaming one sends the scripts that use it down the
// unknown-name path.
void RegisterBuiltinSubstitutions(CSubstitutionManager& manager) {
    manager.RegisterSubstitution(L"FILE_EXISTS", &CFileExistsSubstitution::Create);
    manager.RegisterSubstitution(L"FVER", &CFileVersionSubstitution::Create);
    manager.RegisterSubstitution(L"DIR", &CDirSubstitution::Create);
    manager.RegisterSubstitution(L"REG", &CRegSubstitution::Create);
    // REG32 is a second name for the factory behind REG, so a change to that class shows under
    // both names; REG64 has a class of its own.
    manager.RegisterSubstitution(L"REG32", &CRegSubstitution::Create);
    manager.RegisterSubstitution(L"REG64", &CReg64Substitution::Create);
    manager.RegisterSubstitution(L"REGISTRY", &CRegistrySubstitution::Create);
    manager.RegisterSubstitution(L"RGO", &CObfuscatedRegSubstitution::Create);
    // RGO and RGO32 share a factory in the same way, with RGO64 apart.
    manager.RegisterSubstitution(L"RGO32", &CObfuscatedRegSubstitution::Create);
    manager.RegisterSubstitution(L"RGO64", &CObfuscatedReg64Substitution::Create);
    manager.RegisterSubstitution(L"OREGISTRY", &CObfuscatedRegistrySubstitution::Create);
    manager.RegisterSubstitution(L"INI", &CIniSubstutition::Create);
    manager.RegisterSubstitution(L"INO", &CObfuscatedIniSubstutition::Create);
    manager.RegisterSubstitution(L"DATE", &CDateSubstitution::Create);
}

void RegisterBuiltinPreconditions(CPreconditionManager& manager) {
    manager.RegisterPrecondition(L"STR", &CStringPrecondition::Create);
    manager.RegisterPrecondition(L"NUM", &CNumberPrecondition::Create);
    manager.RegisterPrecondition(L"VER", &CVersionPrecondition::Create);
    manager.RegisterPrecondition(L"CF", &CCoinflipPrecondition::Create);
    // This DATE does not clash with the DATE substitution: it goes to another manager and makes an
    // object of another class.
    manager.RegisterPrecondition(L"DATE", &CDatePrecondition::Create);
    manager.RegisterPrecondition(L"DATE_DELTA", &CDateDeltaPrecondition::Create);
}

// CCommandManager's constructor calls this with itself, so these names are taken before other code
// can register a command. A later command under one of them is refused. Because the results are
// dropped, a name entered twice in this list would show only as a log line, and the first entry
// would stay.
void RegisterBuiltinCommands(CCommandManager& manager) {
    // A function pointer selects the CommandFactory overload, which has the command made and then
    // passes it to the overload that stores it.
    manager.RegisterCommand(L"EXECUTE_LOCAL", &CExecuteLocalCommand::Create);
    manager.RegisterCommand(L"EXTRACT_CAB_LOCAL", &CExtractCabLocalCommand::Create);
    manager.RegisterCommand(L"SETVAR", &CSetVariableCommand::Create);
    manager.RegisterCommand(L"LOG", &CLogCommand::Create);
    manager.RegisterCommand(L"SET_CD", &CSetCustomDimensionCommand::Create);
    manager.RegisterCommand(L"SEND_EVENT", &CSendEventCommand::Create);
    // The 32 and 64 forms each have a class, and there is no plain SETREG beside them, unlike REG
    // among the substitutions.
    manager.RegisterCommand(L"SETREG32", &CSetReg32Command::Create);
    manager.RegisterCommand(L"SETREG64", &CSetReg64Command::Create);
    // REGISTRY names a substitution as well; the two live in separate managers, so a change to one
    // does not affect the other.
    manager.RegisterCommand(L"REGISTRY", &CRegistryCommand::Create);
    manager.RegisterCommand(L"SET_REGISTRY", &CSetRegistryCommand::Create);
}

}  // namespace XMLUpdater::v3
