#include "XmlUpdater/Commands/ExtractCabLocalCommand.h"

#include "XmlUpdater/Commands/CabParserContext.h"
#include "XmlUpdater/Engine/Conversions.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Trust/FileTrust.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/native/Wait.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <cwctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"ExtractCabLocalCommand";
constexpr const wchar_t* kExecute = L"XMLUpdater::v3::CExtractCabLocalCommand::Execute";
constexpr const wchar_t* kTry = L"XMLUpdater::v3::CExtractCabLocalCommand::ExecuteExtractCabLocalCommand";

std::mutex pauseMutex;
std::function<void(std::uint32_t)> pauseForTesting;

void Pause(std::uint32_t seconds) {
    std::function<void(std::uint32_t)> pause;
    {
        std::scoped_lock lock(pauseMutex);
        pause = pauseForTesting;
    }
    if (pause) {
        pause(seconds);
    } else {
        platform::Sleep(seconds * 1000u);
    }
}

// An unsigned decimal number as the C run-time reads one: leading blanks and a sign allowed, anything after the
// digits ignored, a negative number wrapped. Nothing when there are no digits or the value leaves 32 bits.
std::optional<std::uint32_t> ReadUnsigned(const std::wstring& text) {
    std::size_t at = 0;
    while (at < text.size() && std::iswspace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
    const std::size_t digits = at;
    std::uint64_t value = 0;
    while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') {
        value = value * 10 + static_cast<std::uint64_t>(text[at++] - L'0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    if (at == digits) return std::nullopt;
    const auto number = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - number) : number;
}

// The attribute as a count with its bound; absent is 0, above the bound counts as 0.
bool ReadBounded(const AttributeTable& attributes, const wchar_t* name, std::uint32_t bound, std::uint32_t& value) {
    value = 0;
    const auto found = attributes.find(name);
    if (found == attributes.end()) return true;
    const std::optional<std::uint32_t> number = ReadUnsigned(found->second);
    if (!number) return false;
    value = *number > bound ? 0 : *number;
    return true;
}

// The largest file a cabinet can be: its header counts its size in 32 bits.
constexpr std::uint64_t kLargestCabinet = 0xFFFFFFFFull;

// The whole file in memory of this process, read through the descriptor that was opened (a file rewritten afterwards
// changes nothing read). Ordinary pages, not the huge ones of a long-lived buffer: a one-shot buffer of some MiB is
// faulted in several times faster so. False for an empty file, one too large to be a cabinet, or a failed read.
bool ReadCabinet(int fd, std::unique_ptr<std::uint8_t[]>& bytes, std::size_t& size) {
    std::uint64_t fileSize = 0;
    int error = 0;
    if (!platform::GetFileSize(fd, fileSize, error) || fileSize == 0 || fileSize > kLargestCabinet) return false;
    size = static_cast<std::size_t>(fileSize);
    // Not zeroed here: every byte is read into it.
    bytes.reset(new (std::nothrow) std::uint8_t[size]);
    return bytes && platform::ReadFileFromStart(fd, reinterpret_cast<char*>(bytes.get()), size, error);
}

void DeleteCabinet(const std::wstring& cabinet) {
    const std::filesystem::path path = ToFileSystemPath(cabinet);
    // Its folder is reached by the checked road: a link on the way must not lead the removal elsewhere.
    std::error_code walk;
    const platform::UniqueFd folder = OpenCommandFolder(
        platform::Utf8ToWide(path.has_parent_path() ? path.parent_path().native() : std::string(".")), false, walk);
    int error = walk.value();
    if (!folder || !platform::RemoveFileAt(folder.Get(), path.filename().string(), error)) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Failed to delete src cab (%d)",
                       static_cast<int>(Win32ErrorFromErrno(error)));
    }
}

}  // namespace

void CExtractCabLocalCommand::SetPauseForTesting(std::function<void(std::uint32_t seconds)> pause) {
    std::scoped_lock lock(pauseMutex);
    pauseForTesting = std::move(pause);
}

bool CExtractCabLocalCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                      std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"invalid substitutor");
        return false;
    }
    const auto source = attributes.find(L"Source");
    const auto destination = attributes.find(L"DestDir");
    if (source == attributes.end() || destination == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kExecute,
                       L"Unable to read Source and/or DestDir attribute of EXTRACT_CAB_LOCAL command");
        return false;
    }
    bool deleteFile = false;
    if (const auto remove = attributes.find(L"DeleteFile"); remove != attributes.end()) {
        std::wstring text = remove->second;
        if (!substitutor->Substitute(text)) {
            XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to substitute DeleteFile attribute");
            return false;
        }
        if (!TryParseBool(text, deleteFile)) {
            XMLUPDATER_LOG(1, kSource, kExecute, L"Failed to parse DeleteFile as a boolean - default to false");
            deleteFile = false;
        }
    }
    std::wstring cabinet = source->second;
    std::wstring folder = destination->second;
    if (!substitutor->Substitute(cabinet) || !substitutor->Substitute(folder)) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to substitute variables for the EXTRACT_CAB_LOCAL command");
        return false;
    }
    if (!CheckCommandPath(kSource, kExecute, L"Source", cabinet) ||
        !CheckCommandPath(kSource, kExecute, L"DestDir", folder)) {
        return false;
    }
    // The C run-time conversion would end the process on such texts; here they fail the command.
    std::uint32_t retry = 0;
    std::uint32_t wait = 0;
    if (!ReadBounded(attributes, L"Retry", kMaxRetry, retry) ||
        !ReadBounded(attributes, L"Wait", kMaxWaitSeconds, wait)) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to read Retry and/or Wait attribute of EXTRACT_CAB_LOCAL command");
        return false;
    }

    bool extracted = false;
    for (std::uint32_t round = 1;; ++round) {
        XMLUPDATER_LOG(0, kSource, kExecute, L"EXTRACT_CAB_LOCAL: extract try round = %d, src: %s, dst: %s",
                       static_cast<int>(round), cabinet.c_str(), folder.c_str());
        extracted = ExecuteExtractCabLocalCommand(cabinet, folder);
        if (extracted || retry == 0) break;
        if (wait != 0) Pause(wait);
        --retry;
    }
    if (deleteFile) DeleteCabinet(cabinet);
    return extracted;
}

bool CExtractCabLocalCommand::ExecuteExtractCabLocalCommand(const std::wstring& cabinet,
                                                            const std::wstring& destination) {
    // The cabinet is read once into memory; the signature is judged on those bytes and the entries are decoded from
    // them, so what was checked is what is expanded, and the file is never read a second time.
    int openError = 0;
    const platform::UniqueFd cabinetFd = platform::OpenFileForReading(ToFileSystemPath(cabinet), openError);
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    if (!cabinetFd || !ReadCabinet(cabinetFd.Get(), bytes, size) ||
        !IsFileTrusted(std::span<const std::uint8_t>(bytes.get(), size), cabinetFd.Get(), cabinet)) {
        XMLUPDATER_LOG(1, kSource, kTry, L"Unable to verify signature for file: %s", cabinet.c_str());
        return false;
    }
    NUtils::DeleteReparsePoint(destination);
    // Made and opened one checked component at a time: a link planted anywhere on the way is refused, never
    // followed.
    std::error_code error;
    const platform::UniqueFd folder = OpenCommandFolder(destination, true, error);
    if (!folder) {
        XMLUPDATER_LOG(1, kSource, kTry, L"Unable to create destination directory (%d)",
                       static_cast<int>(Win32ErrorFromErrno(error.value())));
        return false;
    }

    NCab::CCabParserContext context;
    const bool parsed = context.Parse(std::span<const std::uint8_t>(bytes.get(), size), folder.Get(), cabinet);
    const int operation = parsed ? NCab::kFdiErrorNone
                                 : (context.GetError() != NCab::kFdiErrorNone ? context.GetError()
                                                                              : NCab::kFdiErrorCabinetNotFound);
    XMLUPDATER_LOG(0, kSource, kTry, L"Retrieve FDI operation error: %d", operation);
    if (!parsed) {
        XMLUPDATER_LOG(1, kSource, kTry, L"Failed to extract cab (%s)", cabinet.c_str());
        return false;
    }
    return true;
}

}  // namespace XMLUpdater::v3
