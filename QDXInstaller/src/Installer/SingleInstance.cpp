/*
 * Names and takes the lock that keeps a second installer of the session from running, and checks
 * the folder the lock lives in. The name starts as the machine GUID, or a fixed fallback GUID, is
 * then enciphered and cut to a length limit; the same inputs have to give the same name in each
 * process, or two installers would not meet on one mutex. The overloads without a cipher derive
 * one and pass it on to the overloads that take it. Failures in making the name are logged and
 * replaced by a weaker name, while failures to make or take the mutex give an empty result.
 */
#include "QDXInstaller/src/Installer/SingleInstance.h"

#include "InstallCore/src/Utility/Crypto/MutexPassPhrases.h"
#include "InstallCore/src/Utility/Integration/EtwLogSession.h"
#include "InstallCore/src/Utility/Windows/SystemDetails.h"
#include "Integration/core_log.h"
#include "platform/console/Console.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/core/LastError.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/runtime/RuntimeFolder.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

namespace Installer {
namespace {

// Turns the exception into the same false that a failed lookup gives, so the caller has one
// failure path. Exceptions of other types still pass through.
bool ReadMachineGuid(std::wstring& guid) {
    try {
        return InstallCore::SystemDetails::GetMachineGuid(guid);
    } catch (const std::system_error&) {
        // An unusable machine root is one more way of not having a GUID.
        return false;
    }
}

}  // namespace

MutexNameCipher DeriveMutexNameCipher() {
    const InstallCore::MutexPassPhrases phrases = InstallCore::ReadMutexPassPhrases();
    return MutexNameCipher(phrases.key, phrases.iv);
}

// The async policy is what forces a thread: the default policy could put the work off until get().
// An exception from the derivation comes out of get(), and destroying the future unused still
// waits for the work to end.
std::future<MutexNameCipher> DeriveMutexNameCipherAhead() {
    return std::async(std::launch::async, DeriveMutexNameCipher);
}

std::wstring SingleInstanceMutexName(MutexNameCipher& cipher) {
    std::wstring guid;
    if (!ReadMachineGuid(guid)) {
        CORE_LOG(4, L"Failed to get machine GUID. Use default value");
        guid = kFallbackMachineGuid;
    }
    // Encrypt changes its argument in place, so guid is kept apart to restore the plain name when
    // it fails.
    std::wstring name = guid;
    if (!cipher.Encrypt(name)) {
        CORE_LOG(4, L"Failed to encrypt machine GUID. Use unencrypted value");
        name = guid;
    }
    // Keeps the first 260 characters: a name of 300 loses its last 40, a shorter one is untouched.
    if (name.size() > kMaxMutexNameLength) name.resize(kMaxMutexNameLength);
    return name;
}

std::wstring SingleInstanceMutexName() {
    MutexNameCipher cipher = DeriveMutexNameCipher();
    return SingleInstanceMutexName(cipher);
}

std::optional<platform::NamedMutex> AcquireSingleInstanceMutex() {
    MutexNameCipher cipher = DeriveMutexNameCipher();
    return AcquireSingleInstanceMutex(cipher);
}

std::optional<platform::NamedMutex> AcquireSingleInstanceMutex(MutexNameCipher& cipher) {
    platform::NamedMutex mutex = platform::NamedMutex::Create(SingleInstanceMutexName(cipher), false);
    const platform::DWORD status = mutex.Status();
    if (!mutex) {
        CORE_LOG(4, L"Failed to create mutex. Error: %ld", static_cast<long>(status));
        // The box that follows speaks of another installer; without a log nothing else would say what happened.
        InstallCore::EtwLogSession::SayWhenLoggingIsOff(
            std::string("The installer's single-instance lock could not be made") +
            (platform::IsDiskFull(status) ? ": the disk is full" : "") + " (error " + std::to_string(status) + ").");
        return std::nullopt;
    }
    // Only this status means the name was new. The wait still has a limit of 2000 ms, and any
    // result but Acquired drops the mutex on return.
    if (status == static_cast<platform::DWORD>(platform::ERROR_SUCCESS)) {
        if (mutex.Wait(kMutexWaitMs) == platform::MutexWaitResult::Acquired) return mutex;
        CORE_LOG(4, L"Failed to wait for mutex. Error: %ld", static_cast<long>(platform::GetLastError()));
        return std::nullopt;
    }
    // An existing mutex is not waited for, so a second installer gives up at once.
    if (mutex.AlreadyExisted()) {
        CORE_LOG(4, L"Mutex already exists");
        return std::nullopt;
    }
    CORE_LOG(4, L"Mutex is in unexpected state. Error: %ld", static_cast<long>(status));
    return std::nullopt;
}

bool CheckSingleInstanceFolder() {
    std::error_code error;
    // Opening the folder is the test itself, so the error it leaves gives the reason for both the
    // log and the console text.
    if (platform::OpenSessionRuntimeFolder(error)) return true;
    std::filesystem::path runtime;
    try {
        runtime = platform::MachinePath(platform::MachinePlace::Runtime);
    } catch (const std::exception&) {
        // The message still says what was refused.
    }
    CORE_LOG(4, L"Couldn't use the runtime folder below %ls. Error: %hs", runtime.wstring().c_str(),
             error.message().c_str());
    // A full disk (or a spent quota) cannot hold the folder; anything else on the way is a refusal of the walk.
    const std::string why = platform::IsDiskFull(platform::Win32ErrorFromErrorCode(error))
                                ? "cannot be made (" + error.message() + "): the disk is full."
                                : "is refused (" + error.message() +
                                      "); a symbolic link or a folder other users may change is on the way.";
    static_cast<void>(platform::WriteConsoleText(
        platform::ConsoleStream::Error, "The installer cannot run: its runtime folder below " + runtime.string() + " " +
                                            why + "\n"));
    return false;
}

}  // namespace Installer
