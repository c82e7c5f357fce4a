/*
 * Makes random ids for pipes and converts between an id, the full pipe name and the file name of
 * the pipe's socket.
 */
#include "InstallCore/src/NamedPipeIPC/PipeName.h"

#include "platform/ipc/PipesFolder.h"
#include "platform/text/TextEncoding.h"
#include "platform/time/RandomBytes.h"

#include <array>
#include <cstdint>

namespace InstallCore {

std::wstring MakePipeId() {
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::array<std::uint8_t, kPipeIdLength / 2> bytes{};
    int error = 0;
    if (!platform::GenerateRandomBytes(bytes.data(), bytes.size(), error)) return {};
    std::wstring id;
    id.reserve(kPipeIdLength);
    for (const std::uint8_t byte : bytes) {
        // High half first, so byte 0xA7 becomes "A7"; two digits per byte fill the id to exactly
        // kPipeIdLength.
        id.push_back(kDigits[byte >> 4]);
        id.push_back(kDigits[byte & 0x0F]);
    }
    return id;
}

std::wstring PipeNameFromId(const std::wstring& pipeId) {
    return std::wstring(kPipeNamePrefix) + pipeId;
}

std::wstring PipeIdFromName(const std::wstring& pipeName) {
    const std::wstring prefix(kPipeNamePrefix);
    // A name shorter than the prefix compares unequal here, and the bare prefix passes but still
    // yields an empty id.
    if (pipeName.compare(0, prefix.size(), prefix) != 0) return {};
    return pipeName.substr(prefix.size());
}

std::string PipeSocketFileName(const std::wstring& pipeId) {
    return platform::PipeSocketName(platform::WideToUtf8(pipeId));
}

}  // namespace InstallCore
