#include "platform/trust/CatalogStore.h"

#include "ImageBytes.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/trust/AppendedSignatureFormat.h"
#include "platform/trust/PeAuthenticode.h"
#include "platform/trust/SignedFileReader.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace platform::trust {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kCatalogExtension = ".cat";

bool FitName(std::string_view name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

int HexValue(char c) {
    const auto at = kHexDigits.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The bytes of a catalog file; false with errno on a read failure.
bool ReadCatalog(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, int& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = errno != 0 ? errno : EIO;
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = EIO;
        return false;
    }
    return true;
}

}  // namespace

CatalogStore::CatalogStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

CatalogStore CatalogStore::OfMachine() { return CatalogStore(MachinePath(MachinePlace::System32) / "catroot"); }

std::vector<std::uint8_t> CatalogStore::MemberHash(std::span<const std::uint8_t> file) {
    if (const auto layout = authenticode::ReadPeLayout(file)) {
        return authenticode::PeImageHash(file, *layout, "SHA256");
    }
    return authenticode::detail::DigestRanges(file, {{0, file.size()}}, "SHA256");
}

std::optional<std::vector<std::uint8_t>> CatalogStore::MemberHash(SignedFileReader& file) {
    std::optional<authenticode::PeLayout> layout;
    if (!authenticode::detail::ReadPeLayout(file, layout)) return std::nullopt;
    if (layout) return authenticode::detail::DigestRanges(file, authenticode::PeHashRanges(*layout, file.Size()), "SHA256");
    return authenticode::detail::DigestRanges(file, {{0, file.Size()}}, "SHA256");
}

std::optional<std::string> CatalogStore::FormatContent(const std::vector<Member>& members) {
    std::string text(kHeader);
    for (const auto& member : members) {
        if (member.hash.size() != kHashSize || !FitName(member.name)) return std::nullopt;
        for (const std::uint8_t byte : member.hash) {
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
        if (line.size() < kHashSize * 2 + 2 || line[kHashSize * 2] != ' ') return std::nullopt;
        Member member;
        for (std::size_t i = 0; i < kHashSize; ++i) {
            const int high = HexValue(line[2 * i]);
            const int low = HexValue(line[2 * i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            member.hash.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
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
    const auto lookup = Find([&file] { return MemberHash(file); });
    if (lookup.status != LookupStatus::Failed || lookup.error != 0) return lookup;
    return {LookupStatus::Failed, {}, file.LastFailure() == SignedFileReader::Failure::Io ? file.LastError() : EIO};
}

CatalogStore::Lookup CatalogStore::Find(
    const std::function<std::optional<std::vector<std::uint8_t>>()>& hashOf) const {
    Lookup lookup;
    std::error_code error;
    std::filesystem::directory_iterator folder(folder_, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return lookup;
        return {LookupStatus::Failed, {}, error.value()};
    }
    std::vector<std::filesystem::path> catalogs;
    for (const auto end = std::filesystem::directory_iterator(); folder != end; folder.increment(error)) {
        if (error) return {LookupStatus::Failed, {}, error.value()};
        std::error_code typeError;
        if (folder->path().extension() == kCatalogExtension && folder->is_regular_file(typeError)) {
            catalogs.push_back(folder->path());
        }
    }
    if (error) return {LookupStatus::Failed, {}, error.value()};
    if (catalogs.empty()) return lookup;
    std::sort(catalogs.begin(), catalogs.end());

    const auto read = hashOf();
    if (!read) return {LookupStatus::Failed, {}, 0};
    const std::vector<std::uint8_t>& hash = *read;
    for (const auto& catalog : catalogs) {
        std::vector<std::uint8_t> bytes;
        int readError = 0;
        if (!ReadCatalog(catalog, bytes, readError)) return {LookupStatus::Failed, {}, readError};
        const auto parts = appended_signature::split(bytes);
        if (!parts) continue;
        const auto members = ParseContent(parts->content);
        if (!members) continue;
        const bool listed = std::any_of(members->begin(), members->end(), [&](const Member& member) {
            return std::equal(member.hash.begin(), member.hash.end(), hash.begin(), hash.end());
        });
        if (listed) return {LookupStatus::Found, catalog, 0};
    }
    return lookup;
}

}  // namespace platform::trust
