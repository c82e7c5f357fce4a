#pragma once

#include <string>

namespace InstallCore::SystemDetails {

// The machine GUID: "SOFTWARE\Microsoft\Cryptography" "MachineGuid" of the machine hive, 64-bit view. False (logged)
// when the key or the value cannot be read; a failure to open the machine root itself throws std::system_error.
bool GetMachineGuid(std::wstring& guid);

}  // namespace InstallCore::SystemDetails
