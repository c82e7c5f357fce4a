/*
 * Writes files embedded in the program into one destination folder and expands those with a .cab
 * extension there once their signature has been checked. ExtractResources drives the run:
 * PrepareDestination opens the folder, then an item passes through GetResourceData, WriteFileData
 * and, for a cabinet, ExpandCabinet. These steps share the open descriptor destinationFd_, which
 * the file work goes through, and destination_, its path, which serves log lines and is handed to
 * the expanders. PrepareDestination has to succeed first, since writing and expanding depend on
 * that descriptor. One failed item does not end the run.
 */
#include "QDXInstaller/src/Setup/EmbeddedFileExtractor.h"

#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/embedded/EmbeddedFiles.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FreshFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace Installer {
namespace {

constexpr mode_t kDestinationMode = 0755;

// Only the last extension counts, in either case: "ui.CAB" is a cabinet, "ui.cab.txt" is not, and
// neither is a file named just ".cab", which has no extension for std::filesystem.
bool HasCabinetExtension(const std::wstring& fileName) {
    return platform::EqualsIgnoringAsciiCase(std::filesystem::path(fileName).extension().wstring(), L".cab");
}

// A file name of an item: one component, nothing that leaves the folder.
bool IsPlainName(const std::wstring& name) {
    // A backslash is refused as well, although it is an ordinary name character on a POSIX file
    // system. "a..b" passes, because only the whole names "." and ".." have a special meaning.
    return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"/\\") == std::wstring::npos;
}

}  // namespace

EmbeddedFileExtractor::EmbeddedFileExtractor(std::vector<FileItem> items, std::wstring baseFolder,
                                             std::wstring folderPrefix)
    : items_(std::move(items)),
      baseFolder_(std::move(baseFolder)),
      folderPrefix_(std::move(folderPrefix)),
      signatureCheck_([](std::span<const std::uint8_t> cabinet, const std::wstring& cabinetPath) {
          // The default check, used until SetSignatureCheck replaces it. It works on bytes in
          // memory and gets the path as a second argument.
          return InstallCore::FileValidator::Validate(cabinet, cabinetPath);
      }) {}

// Sets both destination_ and destinationFd_. A folder the caller names is opened directly, without
// numbering; an empty argument picks the first free numbered folder below the base folder. On
// failure destinationFd_ stays empty, so a descriptor from an earlier run is never used by
// mistake.
bool EmbeddedFileExtractor::PrepareDestination(const std::wstring& destination) {
    destination_ = destination;
    destinationFd_.Reset();
    platform::CheckedFolderOptions options;
    options.createMissing = true;
    options.mode = kDestinationMode;
    std::error_code error;
    if (!destination.empty()) {
        destinationFd_ = platform::OpenCheckedAbsoluteFolder(platform::WideToUtf8(destination), options, error);
        CORE_LOG(1, L"Set destination path: %ls", destination_.c_str());
        if (!destinationFd_) {
            CORE_LOG(4, L"Failed to create directory. Error: %hs, path: %ls", error.message().c_str(),
                     destination.c_str());
        }
        return destinationFd_.IsValid();
    }
    const std::filesystem::path base = baseFolder_.empty() ? platform::MachinePath(platform::MachinePlace::Temp)
                                                           : std::filesystem::path(platform::WideToUtf8(baseFolder_));
    // The temporary folder others may write: the destination below it is made by an exclusive mkdir, never taken.
    options.sharedLast = true;
    // Needed only while a name is being picked: the new folder has its own descriptor, which stays
    // valid after this one closes on return.
    const platform::UniqueFd baseFd = platform::OpenCheckedAbsoluteFolder(base, options, error);
    if (!baseFd) {
        CORE_LOG(4, L"Failed to create TEMP directory: %ls", platform::Utf8ToWide(base.string()).c_str());
        return false;
    }
    // Tries the prefix with 1, 2, 3 and so on, up to and including kMaximumFolderNumber. With the
    // prefix "run" and both "run1" and "run2" present, the result is "run3".
    for (std::uint32_t number = 1; number <= kMaximumFolderNumber; ++number) {
        const std::string name = platform::WideToUtf8(folderPrefix_) + std::to_string(number);
        platform::UniqueFd folder;
        int folderError = 0;
        const platform::FreshFolderResult result =
            platform::CreateFreshFolderAt(baseFd.Get(), name, kDestinationMode, folder, folderError);
        // Only a taken name moves on to the next number. Any other failure ends the search at once
        // instead of being repeated for thousands of names.
        if (result == platform::FreshFolderResult::Taken) continue;
        if (result == platform::FreshFolderResult::Failed) {
            CORE_LOG(4, L"Failed to create directory. Error: %hs, path: %ls",
                     std::generic_category().message(folderError).c_str(),
                     platform::Utf8ToWide((base / name).string()).c_str());
            return false;
        }
        destination_ = platform::Utf8ToWide((base / name).string());
        destinationFd_ = std::move(folder);
        CORE_LOG(1, L"Set destination path: %ls", destination_.c_str());
        return true;
    }
    CORE_LOG(4, L"No free folder name under %ls", platform::Utf8ToWide(base.string()).c_str());
    return false;
}

std::optional<std::span<const std::uint8_t>> EmbeddedFileExtractor::GetResourceData(const std::wstring& name) const {
    if (name.empty()) {
        CORE_LOG(4, L"Invalid parameters");
        return std::nullopt;
    }
    CORE_LOG(1, L"Getting resource data. Path: %ls", name.c_str());
    // A source set by the caller takes the place of the program's own table completely; there is
    // no fallback from one to the other. The result is a view, not a copy, so the source's bytes
    // must stay alive until the item is written and expanded.
    const std::optional<std::span<const std::uint8_t>> data =
        resourceSource_ ? resourceSource_(name) : platform::FindEmbeddedFile(platform::WideToUtf8(name));
    // An embedded file of zero bytes is treated like one that does not exist, so callers never get
    // an empty span.
    if (!data || data->empty()) {
        CORE_LOG(4, L"FindResource failed. Error: %lu, path: %ls", 1813ul, name.c_str());
        return std::nullopt;
    }
    return data;
}

bool EmbeddedFileExtractor::WriteFileData(const std::wstring& fileName, std::span<const std::uint8_t> data) {
    CORE_LOG(1, L"Extract file. Size: %lu, path: %ls", static_cast<unsigned long>(data.size()), fileName.c_str());
    std::error_code error;
    platform::AtomicFileOptions options;
    options.mode = 0644;
    // The destination is this run's own folder, deleted after it: a flush to the disk buys nothing.
    options.flushToDisk = false;
    const std::string_view content(reinterpret_cast<const char*>(data.data()), data.size());
    // A bad name sets the error up front, so the condition below stops before the writer is
    // called, and both kinds of failure share one log line.
    if (!IsPlainName(fileName)) error = std::make_error_code(std::errc::invalid_argument);
    if (error ||
        !platform::WriteFileAtomically(destinationFd_.Get(), platform::WideToUtf8(fileName), content, options, error)) {
        CORE_LOG(4, L"WriteFile failed. Error: %lu, path: %ls",
                 static_cast<unsigned long>(platform::Win32ErrorFromErrorCode(error)),
                 (destination_ + L"/" + fileName).c_str());
        return false;
    }
    return true;
}

bool EmbeddedFileExtractor::ExpandCabinet(const std::wstring& fileName, std::span<const std::uint8_t> cabinetBytes,
                                          const std::vector<CabExtractFunction>& expanders) {
    const std::wstring cabinetPath = destination_ + L"/" + fileName;
    // The signature is checked on the bytes in the program's image that the own extractor then decodes, so what is
    // checked is what is expanded, and the written file is never read back.
    if (!signatureCheck_(cabinetBytes, cabinetPath)) {
        CORE_LOG(4, L"Module isn't digitally signed by Corvane: %ls", cabinetPath.c_str());
        return false;
    }
    // The system's expander reads the written file: that descriptor is checked as well before it gets it.
    platform::UniqueFd cabinet;
    // This second check always goes through FileValidator, whatever SetSignatureCheck installed.
    // Without a system expander the descriptor stays empty, and the own extractor ignores that
    // argument.
    if (systemExpander_) {
        int error = 0;
        cabinet = platform::OpenFileAt(destinationFd_.Get(), platform::WideToUtf8(fileName),
                                       platform::OpenAtMode::ReadExisting, error);
        if (!cabinet || !InstallCore::FileValidator::Validate(cabinet.Get(), cabinetPath)) {
            CORE_LOG(4, L"Module isn't digitally signed by Corvane: %ls", cabinetPath.c_str());
            return false;
        }
    }
    // The first expander that succeeds ends the loop, so their order is their priority. Nothing a
    // failed one left in the folder is removed before the next one starts.
    for (const CabExtractFunction& expand : expanders) {
        if (expand(cabinet.Get(), cabinetBytes, cabinetPath, destinationFd_.Get(), destination_)) return true;
    }
    CORE_LOG(4, L"CAB extraction failed for file: %ls", cabinetPath.c_str());
    return false;
}

bool EmbeddedFileExtractor::ExtractResources(const std::wstring& destination) {
    if (!PrepareDestination(destination)) return false;

    // Without the system's expander the own extractor does the work: only when neither is there is it news.
    std::vector<CabExtractFunction> expanders;
    // Goes in first so that it is tried before the own extractor.
    if (systemExpander_) expanders.push_back(systemExpander_);
    CCvCabExtractor ownExtractor(1252);
    ownExtractor.SetProgramListName(programListName_);
    if (!ownExtractorUnavailable_ && ownExtractor.Create()) {
        // The lambda holds references to this object and to the local extractor, so it must not
        // outlive this call; the list that holds it is local too.
        expanders.push_back([this, &ownExtractor](int, std::span<const std::uint8_t> cabinet,
                                                  const std::wstring& cabinetPath, int destinationFd,
                                                  const std::wstring& folder) {
            // Decoded from the image bytes that were checked: the written file is not read a second time.
            const std::uint64_t openedBefore = ownExtractor.CabinetsOpened();
            const bool expanded = ownExtractor.Copy(cabinet, destinationFd, cabinetPath);
            // The extractor's counter runs on across the cabinets of this call, so only the
            // difference is added. For two cabinets it goes from 0 to 1 and then from 1 to 2,
            // which adds 2 in all; adding the counter itself would give 3. The sum comes before
            // the result is tested, so a cabinet that opened but failed to expand counts too.
            cabinetsOpened_ += ownExtractor.CabinetsOpened() - openedBefore;
            if (expanded) return true;
            CORE_LOG(4, L"Failed to extract file. Error: %ls, file: \"%ls\", destination: \"%ls\"",
                     ownExtractor.GetErrorText().c_str(), cabinetPath.c_str(), folder.c_str());
            return false;
        });
    } else {
        CORE_LOG(2, L"Unable to initialize FDI Cab Extractor. Error: %ls", ownExtractor.GetErrorText().c_str());
    }
    // By now the destination folder is already open or newly made, and it is left in place on this
    // return.
    if (expanders.empty()) {
        CORE_LOG(4, L"Failed to obtain CAB extraction functions: no system expander and no own extractor");
        return false;
    }

    // Cleared by a resource that is not found or a cabinet that is not expanded, and never set
    // back, so a later success cannot hide an earlier failure.
    bool succeeded = true;
    for (const FileItem& item : items_) {
        const std::optional<std::span<const std::uint8_t>> data = GetResourceData(item.resourceName);
        if (!data) {
            CORE_LOG(4, L"Resource unavailable: %ls", item.resourceName.c_str());
            succeeded = false;
            continue;
        }
        CORE_LOG(6, L"Processing Resource: %ls", item.resourceName.c_str());
        // A file that could not be written is not there at all (the writer leaves it whole or absent): the caller
        // finds it missing.
        if (!WriteFileData(item.fileName, *data)) continue;
        // The extension is tested first, so other files never reach the signature check. An
        // expanded cabinet's own file stays in the folder beside its contents.
        if (HasCabinetExtension(item.fileName) && !ExpandCabinet(item.fileName, *data, expanders)) succeeded = false;
    }
    return succeeded;
}

}  // namespace Installer
