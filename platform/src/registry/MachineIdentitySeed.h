#pragma once

#include "HiveStore.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform::registry {

class SqliteConnection;

// The machine identity as a lower-case GUID text ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx") from the text of
// /etc/machine-id (32 hex digits and a line end); nothing when the text has another form.
std::optional<std::string> MachineGuidFromMachineId(std::string_view machineId);

// Called once, inside the transaction that creates a hive's database: a new machine hive gets
// "SOFTWARE\Microsoft\Cryptography" "MachineGuid" from /etc/machine-id. Other hives, and a machine without a
// readable identity, are left as they are.
void SeedMachineIdentity(HiveKind kind, SqliteConnection& connection);

// The same for the boot counter: a new machine hive records the current boot as its first (count 1 and the kernel's
// boot id), as the counter's first caller would, without a write transaction of its own.
void SeedBootCount(HiveKind kind, SqliteConnection& connection);

}  // namespace platform::registry
