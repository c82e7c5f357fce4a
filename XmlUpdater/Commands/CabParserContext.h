#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace XMLUpdater::v3::NCab {

// FDIERROR numbers that a run leaves as its operation code.
inline constexpr int kFdiErrorNone = 0;
inline constexpr int kFdiErrorCabinetNotFound = 1;
inline constexpr int kFdiErrorNotACabinet = 2;
inline constexpr int kFdiErrorUnknownCabinetVersion = 3;
inline constexpr int kFdiErrorCorruptCabinet = 4;
inline constexpr int kFdiErrorAllocFail = 5;
inline constexpr int kFdiErrorBadCompressionType = 6;
inline constexpr int kFdiErrorTargetFile = 8;
inline constexpr int kFdiErrorUserAbort = 11;
inline constexpr int kFdiErrorInvalidParameter = 12;

// One run of the core library's cabinet adapter (decoder and folder sink) over a cabinet that is
// already in memory: every handle the decoder opens on the cabinet reads from those bytes, and every entry is written
// through the atomic writer into its place below a folder the caller checked and holds open.
class CCabParserContext {
public:
    // Expands every entry of the cabinet below `destinationFd`. All names are checked before the first byte is
    // written: one name that could land outside the folder ends the run with nothing written. A cabinet of a set
    // (continued from or into another) is refused. An entry whose file cannot be made is skipped with a log line
    // and the run goes on. `cabinetPath` only names the cabinet in log lines.
    bool Parse(std::span<const std::uint8_t> cabinet, int destinationFd, const std::wstring& cabinetPath);

    // The FDIERROR number of the last failure, 0 after a run that succeeded.
    int GetError() const noexcept { return error_; }

private:
    int error_ = kFdiErrorNone;
};

}  // namespace XMLUpdater::v3::NCab
