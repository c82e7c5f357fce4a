/*
 * Copies files and folder trees, and deletes the files of a folder, working through open folder
 * descriptors instead of going back to full paths for each file. CopyFile and CopyFolder open both
 * ends, then hand the descriptors to CopyEntry, which writes one file, or to CopyLevel, which
 * lists a folder and calls itself for its subfolders. Both pass one CopyBatch along: written files
 * gather there, so a copy is not finished until the batch's Commit has returned true.
 * DeleteFolderFiles uses no batch. Failures come back as false with the reason in the error
 * argument.
 */
#include "InstallCore/src/InstallEngine/CheckedFileCopy.h"

#include "Integration/core_log.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AtomicFileBatch.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileIdentity.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace InstallCore {
namespace {

namespace fs = std::filesystem;

// Each level keeps two folders open; the bound keeps a planted chain of nested folders from using up descriptors.
constexpr std::size_t kMaximumDepth = 128;
// Set-id bits never carry over to a copy.
constexpr unsigned kCopiedPermissions = 0777u;

// A batch holds a descriptor for every folder it has written to; a fresh batch after this many keeps a wide tree
// within the descriptor limit.
constexpr std::size_t kFoldersPerBatch = 64;

std::error_code Errno(int value) {
    return std::error_code(value, std::generic_category());
}

platform::CheckedFolderOptions WalkOptions(bool createMissing) {
    platform::CheckedFolderOptions options;
    options.createMissing = createMissing;
    return options;
}

// The files of one command, made durable together. Files before a failure stay in place.
class CopyBatch {
public:
    // The reference dies when EnterFolder swaps the batch, so fetch it anew for each file instead
    // of keeping it across folders.
    platform::AtomicFileBatch& Get() { return *batch_; }

    // Called once for every destination folder the command writes into.
    bool EnterFolder(std::error_code& error) {
        // Folders 1 to 64 share the first batch. Entering the 65th commits what they hold and
        // starts a new batch, in which the 65th counts as folder 1.
        if (++folders_ <= kFoldersPerBatch) return true;
        const bool ok = batch_->Commit(error);
        // The batch is replaced even when its commit failed, so a later Commit works on a fresh
        // batch and not on the failed one.
        batch_ = std::make_unique<platform::AtomicFileBatch>();
        folders_ = 1;
        return ok;
    }

    bool Commit(std::error_code& error) { return batch_->Commit(error); }

private:
    std::unique_ptr<platform::AtomicFileBatch> batch_ = std::make_unique<platform::AtomicFileBatch>();
    // Folders entered since the current batch began, not since the command began.
    std::size_t folders_ = 0;
};

// Copies the file `name` of one open folder to `targetName` in another.
bool CopyEntry(int sourceFolder, const std::string& name, int targetFolder, const std::string& targetName,
               CopyBatch& batch, std::error_code& error) {
    int code = 0;
    platform::EntryFacts existing;
    // A lookup that fails falls through to the copy, since a missing name is the normal case here.
    // The reason left in `code` is not reported.
    if (platform::StatAt(targetFolder, targetName, existing, code)) {
        // A name something is mounted at stays in use whatever is done to it: what removing or replacing it
        // answers (EBUSY), so that it reads as a file in use on every road.
        error = Errno(existing.mountRoot ? EBUSY : EEXIST);
        return false;
    }
    const platform::UniqueFd input =
        platform::OpenFileAt(sourceFolder, name, platform::OpenAtMode::ReadExisting, code);
    // Size and permissions are read from the open descriptor, not from the name, so they belong to
    // the very file being read even if the name is given to another file meanwhile.
    platform::EntryFacts facts;
    if (!input || !platform::StatOpenFile(input.Get(), facts, code)) {
        error = Errno(code);
        return false;
    }
    platform::AtomicFileOptions options;
    // For example, a source with mode 04755 gives 04755 & 0777 = 0755.
    options.mode = facts.permissions & kCopiedPermissions;
    // The lookup above only tells how things stood at that moment; this carries the no-replace
    // rule on to the writer.
    options.replaceExisting = false;
    platform::AtomicFile output = batch.Get().Begin(targetFolder, targetName, options, error);
    if (!output.IsOpen()) return false;
    if (!output.WriteFrom(input.Get(), 0, facts.size, error)) return false;
    // The batch takes over the written file. Success here means only that it was added; the caller
    // still has to commit.
    return batch.Get().Add(std::move(output), error);
}

// Inode numbers are unique only within one device, so both parts must match.
bool SameFolder(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.Device == b.Device && a.Inode == b.Inode;
}

// `output` is the destination's top folder: a destination inside the source is not copied into itself.
bool CopyLevel(int sourceFolder, const fs::path& sourcePath, int targetFolder, bool recursive, std::size_t depth,
               const platform::FileIdentity& output, CopyBatch& batch, std::error_code& error) {
    // This may commit the files of earlier folders. No file is half written at this point, because
    // CopyEntry begins and adds its file within a single call.
    if (!batch.EnterFolder(error)) return false;
    std::vector<platform::FolderEntry> entries;
    int code = 0;
    if (!platform::ListFolder(sourceFolder, entries, code)) {
        error = Errno(code);
        return false;
    }
    for (const platform::FolderEntry& entry : entries) {
        const fs::path entryPath = sourcePath / entry.name;
        if (entry.kind == platform::EntryKind::Link) {
            CORE_LOG(4, L"Not copying link %ls", platform::Utf8ToWide(entryPath.string()).c_str());
            continue;
        }
        if (entry.kind == platform::EntryKind::Folder) {
            if (!recursive) continue;
            // The top folder has depth 0, so depths 0 to 127 are walked. A subfolder found at
            // depth 127 gives 128 >= 128 and ends the whole copy with ELOOP, before another
            // descriptor is opened.
            if (depth + 1 >= kMaximumDepth) {
                error = Errno(ELOOP);
                return false;
            }
            const platform::UniqueFd subfolder = platform::OpenSubfolderNoFollow(sourceFolder, entry.name, code);
            platform::FileIdentity identity;
            if (!subfolder || !platform::QueryFileIdentity(subfolder.Get(), identity, code)) {
                error = Errno(code);
                return false;
            }
            // When /a is copied into /a/b, the listing of /a contains b, whose identity equals
            // `output`, and it is passed over. Without this the copy would descend into its own
            // result.
            if (SameFolder(identity, output)) continue;
            // Subfolders are created whatever the command asked for its top destination, so an
            // empty source folder gets its counterpart too.
            const platform::UniqueFd target =
                platform::OpenCheckedSubfolder(targetFolder, entry.name, WalkOptions(true), error);
            if (!target) return false;
            if (!CopyLevel(subfolder.Get(), entryPath, target.Get(), recursive, depth + 1, output, batch, error)) {
                return false;
            }
            continue;
        }
        platform::EntryFacts facts;
        // The listing has only ruled out links and folders, so the entry's exact type still has to
        // be looked up.
        if (!platform::StatAt(sourceFolder, entry.name, facts, code)) {
            error = Errno(code);
            return false;
        }
        // Devices, pipes and sockets are no files to copy.
        if (facts.type != platform::EntryType::File) continue;
        if (!CopyEntry(sourceFolder, entry.name, targetFolder, entry.name, batch, error)) {
            CORE_LOG(4, L"Unable to copy file: %ls. Error: %hs", platform::Utf8ToWide(entryPath.string()).c_str(),
                     error.message().c_str());
            return false;
        }
    }
    return true;
}

bool SplitFile(const fs::path& path, fs::path& folder, std::string& name, std::error_code& error) {
    // Works on the text alone: /a/x/../b gives folder /a and name b. A trailing slash survives
    // this step, so /a/b/ has an empty name and is refused with EINVAL, as is the root folder.
    const fs::path normal = path.lexically_normal();
    name = normal.filename().string();
    folder = normal.parent_path();
    if (!normal.is_absolute() || name.empty() || name == "." || name == "..") {
        error = Errno(EINVAL);
        return false;
    }
    return true;
}

}  // namespace

bool CheckedFileCopy::CopyFile(const fs::path& source, const fs::path& destination, std::error_code& error) {
    fs::path sourceFolderPath;
    std::string sourceName;
    fs::path targetFolderPath;
    std::string targetName;
    if (!SplitFile(source, sourceFolderPath, sourceName, error) ||
        !SplitFile(destination, targetFolderPath, targetName, error)) {
        return false;
    }
    int code = 0;
    const platform::UniqueFd sourceFolder = platform::OpenFolderNoFollow(sourceFolderPath, code);
    if (!sourceFolder) {
        error = Errno(code);
        return false;
    }
    // The folder holding the destination must exist already; nothing is created on the way to it.
    platform::UniqueFd targetFolder = platform::OpenCheckedAbsoluteFolder(targetFolderPath, WalkOptions(false), error);
    if (!targetFolder) return false;
    platform::EntryFacts target;
    // With source /s/f and destination /d, where /d is a folder, the pair becomes folder /d and
    // name f. CopyEntry then checks for an existing f inside it. If the lookup fails, the name is
    // kept as given.
    if (platform::StatAt(targetFolder.Get(), targetName, target, code) && target.type == platform::EntryType::Folder) {
        platform::UniqueFd inner =
            platform::OpenCheckedSubfolder(targetFolder.Get(), targetName, WalkOptions(false), error);
        if (!inner) return false;
        targetFolder = std::move(inner);
        targetName = sourceName;
    }
    CopyBatch batch;
    // A failed CopyEntry skips the commit, as this batch never holds more than the one file.
    return CopyEntry(sourceFolder.Get(), sourceName, targetFolder.Get(), targetName, batch, error) &&
           batch.Commit(error);
}

bool CheckedFileCopy::CopyFolder(const fs::path& source, const fs::path& destination, bool recursive,
                                 bool createDestination, std::error_code& error) {
    int code = 0;
    const platform::UniqueFd sourceFolder = platform::OpenFolderNoFollow(source.lexically_normal(), code);
    if (!sourceFolder) {
        error = Errno(code);
        CORE_LOG(4, L"Unable to open source folder %ls. Error: %hs", platform::Utf8ToWide(source.string()).c_str(),
                 error.message().c_str());
        return false;
    }
    const platform::UniqueFd targetFolder =
        platform::OpenCheckedAbsoluteFolder(destination.lexically_normal(), WalkOptions(createDestination), error);
    if (!targetFolder) {
        CORE_LOG(4, L"Unable to open destination folder %ls. Error: %hs",
                 platform::Utf8ToWide(destination.string()).c_str(), error.message().c_str());
        return false;
    }
    // Read after the destination has been opened, and created if need be, so that CopyLevel can
    // recognise it even when this call has just made it inside the source.
    platform::FileIdentity output;
    if (!platform::QueryFileIdentity(targetFolder.Get(), output, code)) {
        error = Errno(code);
        return false;
    }
    CopyBatch batch;
    if (CopyLevel(sourceFolder.Get(), source, targetFolder.Get(), recursive, 0, output, batch, error)) {
        if (batch.Commit(error)) return true;
        CORE_LOG(4, L"Unable to lay down the copied files. Error: %hs", error.message().c_str());
        return false;
    }
    // The files copied before the failure are laid down; the failure stays the one reported.
    std::error_code commitError;
    // Commits into a separate error object, as `error` already holds the reason for the failed
    // copy and must reach the caller unchanged.
    if (!batch.Commit(commitError)) {
        CORE_LOG(4, L"Unable to lay down the files copied before the failure. Error: %hs", commitError.message().c_str());
    }
    return false;
}

bool CheckedFileCopy::DeleteFolderFiles(const fs::path& folder, std::error_code& error) {
    int code = 0;
    const platform::UniqueFd open = platform::OpenFolderNoFollow(folder.lexically_normal(), code);
    std::vector<platform::FolderEntry> entries;
    if (!open || !platform::ListFolder(open.Get(), entries, code)) {
        error = Errno(code);
        return false;
    }
    bool result = true;
    // A failed removal does not end the loop: the remaining files are still tried, and `error`
    // keeps the last failure. Entries that can no longer be looked up are skipped without counting
    // as failures.
    for (const platform::FolderEntry& entry : entries) {
        platform::EntryFacts facts;
        if (entry.kind != platform::EntryKind::Other || !platform::StatAt(open.Get(), entry.name, facts, code) ||
            facts.type != platform::EntryType::File) {
            continue;
        }
        if (!platform::RemoveFileAt(open.Get(), entry.name, code)) {
            error = Errno(code);
            CORE_LOG(4, L"Unable to delete file: %ls in source dir: %ls, Error: %hs",
                     platform::Utf8ToWide((folder / entry.name).string()).c_str(),
                     platform::Utf8ToWide(folder.string()).c_str(), error.message().c_str());
            result = false;
        }
    }
    return result;
}

}  // namespace InstallCore
