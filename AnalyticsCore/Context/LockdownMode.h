#pragma once

namespace Corvane::Script {

// The machine's lockdown mode: a machine fact beside the others (HKLM "SOFTWARE\Corvane\QDX\MachineFacts", DWORD
// "LockdownMode"); 2 is the locked-down "S" edition. Absent or any other value: not locked down.
inline constexpr wchar_t kLockdownModeValue[] = L"LockdownMode";
inline constexpr unsigned long kLockdownModeS = 2;

bool IsLockdownSMode();

}  // namespace Corvane::Script
