/*
 * Answers whether a hash, or the hash of a file, is listed in one of the ".cat" files of a folder.
 * The public lookups differ only in where the hash comes from: each hands Find a callable, which
 * is run only once the folder is open and holds a catalog, so a file is not hashed for nothing.
 * Find then goes through the catalogs in name order, splits each into list and signature, parses
 * the list and stops at the first that holds the hash. It does not verify the signature; the bytes
 * it returns are there for that.
 */
#include "platform/trust/CatalogStore.h"

#include "ImageBytes.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/trust/AppendedSignatureFormat.h"
#include "platform/trust/PeAuthenticode.h"
#include "platform/trust/SignedFileReader.h"
#include "platform/volume/DirectoryFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace platform::trust {
namespace {

// A digit's position is its value. FormatContent writes by it and HexValue reads by it, so order
// and lower case are part of the list's format.
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kCatalogExtension = ".cat";

// A name ends at the line feed in the list, so a control byte in it could break the line apart.
// Bytes from 0x80 up pass, which keeps UTF-8 names; without the cast they would be negative where
// char is signed, and be refused.
bool FitName(std::string_view name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// Gives -1 for anything else, 'A' to 'F' included, so a hash has just one accepted spelling.
int HexValue(char c) {
    const auto at = kHexDigits.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A catalog is a list of hashes with one signature: far below this.
constexpr std::uint64_t kMaximumCatalogSize = 64ull * 1024 * 1024;

// The catalog files of the open folder, in name order: regular files named "*.cat"; links are not followed.
bool ListCatalogs(int folder, std::vector<std::string>& names, int& error) {
    std::vector<FolderEntry> entries;
    if (!ListFolder(folder, entries, error)) return false;
    for (const FolderEntry& entry : entries) {
        // The comparison is case-sensitive, so "a.CAT" is passed over, and so is a file named just
        // ".cat", which has no extension for std::filesystem.
        if (entry.kind == EntryKind::Other && std::filesystem::path(entry.name).extension() == kCatalogExtension) {
            names.push_back(entry.name);
        }
    }
    // Folder order is arbitrary; sorted, the same catalog wins each time when two of them list one
    // hash.
    std::sort(names.begin(), names.end());
    return true;
}

// Whether anything stands at the folder's path. Most machines hold no catalog folder, and that answer takes one
// look instead of the checked walk; whatever stands there is judged by the walk.
bool SomethingAt(const std::filesystem::path& folder) {
    struct stat info {};
    // An error such as EACCES counts as something there, so the walk gets to report it instead of
    // the lookup answering that nothing was found.
    return ::stat(folder.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

enum class CatalogRead { Read, NotACatalog, Failed };

// The bytes of one catalog of the open folder, read once: the list is judged and the signature checked on these
// same bytes. Something that is no regular file by now, or far too large for a catalog, is no catalog.
CatalogRead ReadCatalog(int folder, const std::string& name, std::vector<std::uint8_t>& bytes, int& error) {
    const UniqueFd file = OpenFileAt(folder, name, OpenAtMode::ReadExisting, error);
    if (!file) {
        // These errors concern the one entry, such as a link, a folder or a file gone since the
        // listing, so it is passed over. Others, such as EACCES or EIO, fail the lookup: the
        // unread catalog might have listed the hash.
        return error == ELOOP || error == EISDIR || error == EINVAL || error == ENOENT ? CatalogRead::NotACatalog
                                                                                         : CatalogRead::Failed;
    }
    std::uint64_t size = 0;
    if (!GetFileSize(file.Get(), size, error)) return CatalogRead::Failed;
    // Tested before the resize, so a huge file cannot cause a huge allocation.
    if (size > kMaximumCatalogSize) return CatalogRead::NotACatalog;
    bytes.resize(static_cast<std::size_t>(size));
    if (size != 0 && !ReadFileFromStart(file.Get(), reinterpret_cast<char*>(bytes.data()), bytes.size(), error)) {
        return CatalogRead::Failed;
    }
    return CatalogRead::Read;
}

}  // namespace

CatalogStore::CatalogStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

CatalogStore CatalogStore::OfMachine() { return CatalogStore(MachinePath(MachinePlace::System32) / "catroot"); }

// A PE image goes by its Authenticode hash, which leaves out the checksum and the certificate
// table, so signing it does not change its entry. Any other file is hashed whole. Both overloads
// must choose alike, or a file would be found through one and missed through the other.
std::vector<std::uint8_t> CatalogStore::MemberHash(std::span<const std::uint8_t> file) {
    if (const auto layout = authenticode::ReadPeLayout(file)) {
        return authenticode::PeImageHash(file, *layout, "SHA256");
    }
    return authenticode::detail::DigestRanges(file, {{0, file.size()}}, "SHA256");
}

std::optional<std::vector<std::uint8_t>> CatalogStore::MemberHash(SignedFileReader& file) {
    std::optional<authenticode::PeLayout> layout;
    // False means the file could not be read. True with an empty layout means it is no PE image,
    // and it is hashed whole below.
    if (!authenticode::detail::ReadPeLayout(file, layout)) return std::nullopt;
    if (layout) return authenticode::detail::DigestRanges(file, authenticode::PeHashRanges(*layout, file.Size()), "SHA256");
    return authenticode::detail::DigestRanges(file, {{0, file.Size()}}, "SHA256");
}

// Writes what ParseContent reads: the header, then for each member two hex digits per hash byte, a
// space, the name and a line feed. One unfit member refuses the whole list; no members give the
// header alone, which parses back to an empty list.
std::optional<std::string> CatalogStore::FormatContent(const std::vector<Member>& members) {
    std::string text(kHeader);
    for (const auto& member : members) {
        if (member.hash.size() != kHashSize || !FitName(member.name)) return std::nullopt;
        for (const std::uint8_t byte : member.hash) {
            // High half first: 0xA7 becomes "a7".
            text.push_back(kHexDigits[byte >> 4]);
            text.push_back(kHexDigits[byte & 0xF]);
        }
        text.push_back(' ');
        text += member.name;
        text.push_back('\n');
    }
    return text;
}

std::optional<std::vector<CatalogStore::Member>> CatalogStore::ParseContent(std::span<const std::uint8_t> content) {
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    if (!text.starts_with(kHeader)) return std::nullopt;
    std::vector<Member> members;
    for (std::size_t at = kHeader.size(); at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;  // a list ends with a complete line
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // The shortest line has the digits, the space and one character of name: 66 characters for
        // a 32-byte hash, with the space at index 64. The length is tested first, so the indexing
        // here and below stays inside the line.
        if (line.size() < kHashSize * 2 + 2 || line[kHashSize * 2] != ' ') return std::nullopt;
        Member member;
        for (std::size_t i = 0; i < kHashSize; ++i) {
            const int high = HexValue(line[2 * i]);
            const int low = HexValue(line[2 * i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            member.hash.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        // The name is the whole rest of the line, so it may contain spaces.
        member.name = std::string(line.substr(kHashSize * 2 + 1));
        if (!FitName(member.name)) return std::nullopt;
        members.push_back(std::move(member));
    }
    return members;
}

CatalogStore::Lookup CatalogStore::FindCatalog(std::span<const std::uint8_t> hash) const {
    return Find([hash] { return std::vector<std::uint8_t>(hash.begin(), hash.end()); });
}

CatalogStore::Lookup CatalogStore::FindCatalogOf(std::span<const std::uint8_t> file) const {
    return Find([file] { return std::optional(MemberHash(file)); });
}

CatalogStore::Lookup CatalogStore::FindCatalogOf(SignedFileReader& file) const {
    auto lookup = Find([&file] { return MemberHash(file); });
    // Failed with error 0 is how Find reports that the callable gave no hash. Only then is the
    // reader asked for the cause, with EIO standing in when its failure was not an I/O error.
    if (lookup.status != LookupStatus::Failed || lookup.error != 0) return lookup;
    const int error = file.LastFailure() == SignedFileReader::Failure::Io ? file.LastError() : EIO;
    return {LookupStatus::Failed, {}, error, {}};
}

CatalogStore::Lookup CatalogStore::Find(
    const std::function<std::optional<std::vector<std::uint8_t>>()>& hashOf) const {
    Lookup lookup;
    if (!SomethingAt(folder_)) return lookup;
    // Reached without following a link, through folders only root (or this user) may change: a catalog vouches for
    // what runs as root.
    CheckedFolderOptions options;
    // A lookup must not create the folder it looks in.
    options.createMissing = false;
    std::error_code walkError;
    const UniqueFd folder = OpenCheckedAbsoluteFolder(folder_, options, walkError);
    if (!folder) {
        // The folder may vanish between the first look and the walk; that answers the same as
        // never having been there.
        if (walkError == std::errc::no_such_file_or_directory || walkError == std::errc::not_a_directory) {
            return lookup;
        }
        return {LookupStatus::Failed, {}, walkError.value(), {}};
    }
    std::vector<std::string> catalogs;
    int error = 0;
    if (!ListCatalogs(folder.Get(), catalogs, error)) return {LookupStatus::Failed, {}, error, {}};
    if (catalogs.empty()) return lookup;

    const auto read = hashOf();
    if (!read) return {LookupStatus::Failed, {}, 0, {}};
    const std::vector<std::uint8_t>& hash = *read;
    for (const std::string& catalog : catalogs) {
        std::vector<std::uint8_t> bytes;
        const CatalogRead outcome = ReadCatalog(folder.Get(), catalog, bytes, error);
        if (outcome == CatalogRead::Failed) return {LookupStatus::Failed, {}, error, {}};
        if (outcome == CatalogRead::NotACatalog) continue;
        const auto parts = appended_signature::split(bytes);
        if (!parts) continue;
        const auto members = ParseContent(parts->content);
        if (!members) continue;
        const bool listed = std::any_of(members->begin(), members->end(), [&](const Member& member) {
            // The four-iterator form compares lengths too, so a hash of another size matches
            // nothing.
            return std::equal(member.hash.begin(), member.hash.end(), hash.begin(), hash.end());
        });
        if (listed) return {LookupStatus::Found, folder_ / catalog, 0, std::move(bytes)};
    }
    return lookup;
}

}  // namespace platform::trust
