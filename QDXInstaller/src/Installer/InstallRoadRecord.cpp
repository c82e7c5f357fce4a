/*
 * Keeps a small text record of the installation road on disk, so that a later start can learn what
 * was interrupted. Write, Read and Remove each open the record's folder through OpenFolder and
 * then work relative to that descriptor, not by path. Write turns an Entry into two lines and
 * commits them through an atomic file; Read checks the file's owner, permissions and size before
 * Parse turns the lines back into an Entry. Missing folders or files are a normal state for Read
 * and Remove, while other errors lead to an empty or false result.
 */
#include "QDXInstaller/src/Installer/InstallRoadRecord.h"

#include "Integration/core_log.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <atomic>
#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>

namespace Installer {
namespace {

namespace fs = std::filesystem;

// Two short lines; anything larger was not written by us.
constexpr std::uint64_t kMaximumBytes = 4096;
// These words are both written and parsed, so changing one makes Parse refuse records already on
// disk.
constexpr const char* kInstallWord = "install";
constexpr const char* kOverInstallWord = "overinstall";

// The error's text, as the record's other lines give it.
std::string Text(int error) { return std::generic_category().message(error); }

// Write passes true so that the first record finds its folder; Read and Remove pass false, so
// looking for a record creates nothing.
platform::UniqueFd OpenFolder(bool createMissing, std::error_code& error) {
    platform::CheckedFolderOptions options;
    options.createMissing = createMissing;
    options.mode = 0755;
    return platform::OpenCheckedMachineFolder(InstallRoadRecord::Folder(), options, error);
}

// Serves the log lines; the file itself is reached through the folder's descriptor and kFileName.
std::wstring RecordPath() {
    return platform::Utf8ToWide((InstallRoadRecord::Folder() / InstallRoadRecord::kFileName).native());
}

// Accepts the two fields in any order and skips empty lines, but refuses an unknown line or road
// word. A repeated field overwrites the earlier one. On false the entry may be half filled, so the
// caller must drop it.
bool Parse(const std::string& text, InstallRoadRecord::Entry& entry) {
    std::istringstream lines(text);
    bool haveRoad = false;
    bool haveProduct = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("road=", 0) == 0) {
            const std::string word = line.substr(5);
            if (word == kInstallWord) {
                entry.road = InstallRoadRecord::Road::Install;
            } else if (word == kOverInstallWord) {
                entry.road = InstallRoadRecord::Road::OverInstall;
            } else {
                return false;
            }
            haveRoad = true;
        } else if (line.rfind("product=", 0) == 0) {
            entry.product = platform::Utf8ToWide(line.substr(8));
            // Tracked apart from the text because an empty product is valid: "road=overinstall"
            // and "product=" give OverInstall with an empty product, while a file without the
            // product line is refused.
            haveProduct = true;
        } else if (!line.empty()) {
            return false;
        }
    }
    return haveRoad && haveProduct;
}

#if QDX_ROAD_RECORD_SEAM
// Holds the errno value for the injected failure; 0 lets the real rename go ahead.
std::atomic<int>& FailedRenameError() {
    static std::atomic<int> error{0};
    return error;
}
#endif

// The record's rename; a test build can make it fail as a full or failing disk would, the file ready and synced.
bool Commit(platform::AtomicFile& file, std::error_code& error) {
#if QDX_ROAD_RECORD_SEAM
    if (const int injected = FailedRenameError().load(); injected != 0) {
        // Synced first, so the failure strikes where the rename would; if the sync itself fails,
        // its own error is kept.
        if (!file.Sync(error)) return false;
        error = std::error_code(injected, std::generic_category());
        return false;
    }
#endif
    return file.Commit(error);
}

}  // namespace

fs::path InstallRoadRecord::Folder() {
    return platform::MachinePath(platform::MachinePlace::ProgramData) / "Corvane" / "qdx";
}

const wchar_t* InstallRoadRecord::RoadName(Road road) {
    return road == Road::Install ? L"install" : L"overinstall";
}

bool InstallRoadRecord::Write(const Entry& entry) {
    std::error_code error;
    return Write(entry, error);
}

bool InstallRoadRecord::Write(const Entry& entry, std::error_code& error) {
    // Drops an error left by the caller, so that the value afterwards speaks of this call.
    error.clear();
    const platform::UniqueFd folder = OpenFolder(true, error);
    if (!folder) {
        CORE_LOG(4, L"Failed to record the installation road in %ls. Error: %hs", RecordPath().c_str(),
                 error.message().c_str());
        return false;
    }
    std::string product = platform::WideToUtf8(entry.product);
    // One line per field: a line break in the setting would forge another field.
    for (char& c : product) {
        // A setting of "a", a line break and "road=install" is stored as the single line
        // "product=a road=install".
        if (c == '\n' || c == '\r') c = ' ';
    }
    const std::string text = std::string("road=") + (entry.road == Road::Install ? kInstallWord : kOverInstallWord) +
                             "\nproduct=" + product + "\n";
    platform::AtomicFileOptions options;
    options.mode = 0600;
    platform::AtomicFile file = platform::AtomicFile::Begin(folder.Get(), kFileName, options, error);
    // The steps stop at the first failure, so `error` still holds that step's cause when it is
    // logged.
    if (!file.IsOpen() || !file.Write(text.data(), text.size(), error) || !Commit(file, error)) {
        CORE_LOG(4, L"Failed to record the installation road in %ls. Error: %hs", RecordPath().c_str(),
                 error.message().c_str());
        return false;
    }
    CORE_LOG(6, L"Recorded the installation road: %ls of product '%ls'", RoadName(entry.road), entry.product.c_str());
    return true;
}

std::optional<InstallRoadRecord::Entry> InstallRoadRecord::Read() {
    std::error_code folderError;
    const platform::UniqueFd folder = OpenFolder(false, folderError);
    if (!folder) {
        // No folder means no record was written yet, which is not worth a log line; the same holds
        // for a missing file below.
        if (folderError.value() != ENOENT) {
            CORE_LOG(4, L"Couldn't open the folder of the installation road record. Error: %hs",
                     folderError.message().c_str());
        }
        return std::nullopt;
    }
    int error = 0;
    const platform::UniqueFd file =
        platform::OpenFileAt(folder.Get(), kFileName, platform::OpenAtMode::ReadExisting, error);
    if (!file) {
        if (error != ENOENT) {
            CORE_LOG(4, L"Couldn't open the installation road record. Error: %hs", Text(error).c_str());
        }
        return std::nullopt;
    }
    // The facts come from the open descriptor, so they describe the very file that is read below,
    // even if the name is replaced meanwhile. The mask 022 picks the write bits of group and
    // others: 0600 and 0644 pass, 0620 is refused.
    platform::EntryFacts facts;
    if (!platform::StatOpenFile(file.Get(), facts, error)) {
        CORE_LOG(4, L"Couldn't read the installation road record. Error: %hs", Text(error).c_str());
        return std::nullopt;
    }
    // Only a record that nobody but us could have written is followed.
    if (facts.owner != platform::EffectiveUserId() || (facts.permissions & 022) != 0 || facts.size > kMaximumBytes) {
        CORE_LOG(4, L"Ignored the installation road record %ls: not ours or too large", RecordPath().c_str());
        return std::nullopt;
    }
    // The size check above limits this buffer to 4096 bytes. An empty file skips the read and is
    // then refused by Parse, as it has neither field.
    std::string text(static_cast<std::size_t>(facts.size), '\0');
    if (!text.empty() && !platform::ReadFileFromStart(file.Get(), text.data(), text.size(), error)) {
        CORE_LOG(4, L"Couldn't read the installation road record. Error: %hs", Text(error).c_str());
        return std::nullopt;
    }
    Entry entry;
    if (!Parse(text, entry)) {
        CORE_LOG(4, L"Ignored the installation road record %ls: not well-formed", RecordPath().c_str());
        return std::nullopt;
    }
    return entry;
}

bool InstallRoadRecord::Remove() {
    std::error_code folderError;
    const platform::UniqueFd folder = OpenFolder(false, folderError);
    // A missing folder holds no record, so the goal is already reached; any other failure leaves
    // that open and gives false.
    if (!folder) return folderError.value() == ENOENT;
    int error = 0;
    // A record that vanished or never existed counts as removed, so calling this twice is
    // harmless.
    if (platform::RemoveFileAt(folder.Get(), kFileName, error) || error == ENOENT) return true;
    CORE_LOG(4, L"Failed to remove the installation road record %ls. Error: %hs", RecordPath().c_str(),
             Text(error).c_str());
    return false;
}

#if QDX_ROAD_RECORD_SEAM
// The value stays in force for later writes until it is set back to 0.
void InstallRoadRecord::FailRenameForTesting(int error) {
    FailedRenameError().store(error);
}
#endif

}  // namespace Installer
