#pragma once

#include "InstallCore/src/Utility/Crypto/AES256Crypto.h"
#include "platform/mutex/NamedMutex.h"

#include <future>
#include <optional>
#include <string>

namespace Installer {

inline constexpr const wchar_t* kFallbackMachineGuid = L"347af95d-9cca-45a7-a584-2d9006bb47f7";
inline constexpr std::size_t kMaxMutexNameLength = 260;
inline constexpr std::uint32_t kMutexWaitMs = 2000;

// The cipher of the mutex name, from the machine's pass phrases. Deriving it hashes for milliseconds, so the entry
// starts it on another thread while the log session starts and takes it when it makes the mutex.
using MutexNameCipher = InstallCore::AES256Crypto::PassPhraseCipher;
MutexNameCipher DeriveMutexNameCipher();
std::future<MutexNameCipher> DeriveMutexNameCipherAhead();

// The session-wide single-instance mutex name: the enciphered machine GUID (or the fallback GUID), cut to 260.
std::wstring SingleInstanceMutexName(MutexNameCipher& cipher);
std::wstring SingleInstanceMutexName();

// The single-instance mutex, newly made and owned by this process; empty when another installer of this session
// holds the name (an existing mutex counts, held or not) or the mutex cannot be made. Closed when destroyed.
std::optional<platform::NamedMutex> AcquireSingleInstanceMutex(MutexNameCipher& cipher);
std::optional<platform::NamedMutex> AcquireSingleInstanceMutex();

// Whether the runtime folder that holds the mutex (the session's, made when missing) can be used. A symbolic link
// or a folder other users may change on the way to it is refused: that is no running installer, so the caller
// ends with its own code. A refusal is logged and said on standard error.
bool CheckSingleInstanceFolder();

}  // namespace Installer
