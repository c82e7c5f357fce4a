// Test seams of the registry store.
#include "platform/registry/Registry.h"

#include "HiveFileSystem.h"
#include "HiveStore.h"
#include "RegistryChangeHub.h"
#include "RegistryStore.h"
#include "SqliteStatement.h"

#include <functional>

namespace platform::registry_testing {

void SimulateRestart() { registry::RegistryStore::Instance().DiscardVolatileKeys(); }

void SetBeforeCommitHook(CommitHook hook) {
    registry::HiveStore::SetBeforeCommitHook(hook != nullptr ? std::function<void()>(hook) : std::function<void()>());
}

void SetFolderCheckedHook(FolderCheckedHook hook) {
    registry::HiveStore::SetFolderCheckedHook(hook != nullptr ? std::function<void()>(hook) : std::function<void()>());
}

void SetSyncObserver(SyncObserver observer) { registry::HiveFileSystem::SetSyncObserver(observer); }

void SetStatementObserver(StatementObserver observer) { registry::SqliteStatement::SetObserver(observer); }

void SetWatchedFolderMissingHook(WatchedFolderMissingHook hook) { registry::RegistryChangeHub::SetFolderMissingHook(hook); }

}  // namespace platform::registry_testing
