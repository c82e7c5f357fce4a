/*
 * Gives the download commands one way to check, digest and remove a stored file by folder
 * descriptor and entry name. A folder that could not be opened is not reported by the constructor:
 * the methods test for it and answer false, an empty text or ENOENT.
 */
#include "XmlUpdater/Commands/DownloadedFile.h"

#include "XmlUpdater/Download/CMD5Checksum.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Trust/FileTrust.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

constexpr std::size_t kDigestChunk = 1 << 20;

}  // namespace

DownloadedFile::DownloadedFile(const std::wstring& path) : path_(path) {
    const std::filesystem::path file = ToFileSystemPath(path);
    name_ = file.filename().string();
    // The folder by the checked road, as the download reached it: never through a link.
    std::error_code error;
    // A bare file name has no parent, so "." stands in for it. `ownFolder_` keeps the descriptor
    // open and `folder_` is a plain copy of its number; the other constructor leaves `ownFolder_`
    // empty, so a borrowed folder is not closed here.
    ownFolder_ = OpenCommandFolder(
        platform::Utf8ToWide(file.has_parent_path() ? file.parent_path().native() : std::string(".")), false, error);
    folder_ = ownFolder_.Get();
}

DownloadedFile::DownloadedFile(int folderFd, const std::string& name, const std::wstring& path)
    : path_(path), name_(name), folder_(folderFd) {}

bool DownloadedFile::IsTrusted() const {
    if (folder_ < 0 || name_.empty()) return false;
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileAt(folder_, name_, platform::OpenAtMode::ReadExisting, error);
    return file && IsFileTrusted(file.Get(), path_);
}

std::wstring DownloadedFile::Md5() const {
    if (folder_ < 0 || name_.empty()) return {};
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileAt(folder_, name_, platform::OpenAtMode::ReadExisting, error);
    platform::EntryFacts facts;
    if (!file || !platform::StatOpenFile(file.Get(), facts, error)) return {};
    CMD5Checksum md5;
    std::vector<char> buffer(kDigestChunk);
    // The size is taken once, before the loop. A file of 2.5 MiB is read in pieces of 1048576,
    // 1048576 and 524288 bytes, so the last read does not ask beyond that size; an empty file
    // skips the loop and gets the digest of no bytes.
    for (std::uint64_t offset = 0; offset < facts.size;) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kDigestChunk, facts.size - offset));
        if (!platform::ReadFileAt(file.Get(), offset, buffer.data(), piece, error) ||
            !md5.Update(reinterpret_cast<const std::uint8_t*>(buffer.data()), piece)) {
            return {};
        }
        offset += piece;
    }
    std::array<std::uint8_t, 16> digest{};
    if (!md5.Final(digest)) return {};
    return CMD5Checksum::ToText(digest);
}

int DownloadedFile::Delete() const {
    if (folder_ < 0 || name_.empty()) return ENOENT;
    int error = 0;
    return platform::RemoveFileAt(folder_, name_, error) ? 0 : error;
}

}  // namespace XMLUpdater::v3
