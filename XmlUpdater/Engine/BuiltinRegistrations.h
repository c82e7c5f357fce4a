#pragma once

namespace XMLUpdater::v3 {

class CSubstitutionManager;
class CPreconditionManager;
class CCommandManager;

// The plug-ins every engine starts with, in their registration order. Only the ones that exist are registered;
// a script that names another gets the ordinary unknown-name behaviour.
void RegisterBuiltinSubstitutions(CSubstitutionManager& manager);
void RegisterBuiltinPreconditions(CPreconditionManager& manager);
void RegisterBuiltinCommands(CCommandManager& manager);

}  // namespace XMLUpdater::v3
