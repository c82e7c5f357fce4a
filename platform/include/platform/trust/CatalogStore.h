#pragma once
// The machine's catalog store: signed lists of file hashes that vouch for files which carry no signature of their
// own. A catalog file ("*.cat") is a member list signed with our appended-signature layout:
//   "QDX-CATALOG 1\n" then one "<member hash, 64 lower-case hex digits> <member name>\n" line per member,
//   followed by the DER SignedData over that text and the trailer of AppendedSignatureFormat.h.
// A member hash is the Authenticode image hash (SHA-256) for a PE image, so that signing an image after it was
// listed does not take it out of its catalog, and the SHA-256 of all the file's bytes for every other file.
// The store only finds catalogs; whether a catalog's signature holds is the trust provider's business.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::trust {

class SignedFileReader;

class CatalogStore {
public:
    static constexpr std::string_view kHeader = "QDX-CATALOG 1\n";
    static constexpr std::size_t kHashSize = 32;

    struct Member {
        std::vector<std::uint8_t> hash;  // kHashSize bytes
        std::string name;                // printable, no line breaks; for people reading the list
    };

    enum class LookupStatus { Found, NotFound, Failed };

    struct Lookup {
        LookupStatus status = LookupStatus::NotFound;
        std::filesystem::path catalog;    // when Found
        int error = 0;                    // errno when Failed
        std::vector<std::uint8_t> bytes;  // when Found: the catalog as read and judged, for its signature's check
    };

    explicit CatalogStore(std::filesystem::path folder);

    // The machine's store: <System32 place>/catroot.
    static CatalogStore OfMachine();

    const std::filesystem::path& Folder() const noexcept { return folder_; }

    // The hash under which a file is listed.
    static std::vector<std::uint8_t> MemberHash(std::span<const std::uint8_t> file);

    // The same for a file read in chunks through a reader; nothing when it cannot be read.
    static std::optional<std::vector<std::uint8_t>> MemberHash(SignedFileReader& file);

    // The signed text of a member list; nothing when a member has a hash of the wrong size or an unfit name.
    static std::optional<std::string> FormatContent(const std::vector<Member>& members);

    // The members of a catalog's signed text; nothing when the text is not exactly a well-formed list.
    static std::optional<std::vector<Member>> ParseContent(std::span<const std::uint8_t> content);

    // The first catalog, in file-name order, that lists `hash`. Files that are not well-formed catalogs (links
    // among them: they are not followed) are passed over; a missing folder is an empty store. The folder is reached
    // without following a link and only through folders root (or this user) alone may change: anything else there
    // fails the lookup (ELOOP, EPERM).
    Lookup FindCatalog(std::span<const std::uint8_t> hash) const;

    // The same for a file's bytes, which are hashed only when the store holds a catalog at all (most machines
    // hold none, and hashing is the whole cost of a lookup).
    Lookup FindCatalogOf(std::span<const std::uint8_t> file) const;
    // The same for a file read through a reader; Failed when it cannot be read.
    Lookup FindCatalogOf(SignedFileReader& file) const;

private:
    // `hashOf` gives nothing when the file cannot be read: then Failed with error 0.
    Lookup Find(const std::function<std::optional<std::vector<std::uint8_t>>()>& hashOf) const;

    std::filesystem::path folder_;
};

}  // namespace platform::trust
