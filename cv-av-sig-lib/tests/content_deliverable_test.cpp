// The trust content cabinet the build ships beside its programs, read through the library's own entry points.

#include "cv-av-sig-lib/trust/content_build_digests.h"
#include "cv-av-sig-lib/trust/content_builtin.h"
#include "cv-av-sig-lib/trust/content_cab.h"
#include "cv-av-sig-lib/trust/content_hex.h"
#include "cv-av-sig-lib/trust/content_state.h"
#include "cv-av-sig-lib/tests/content_test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctp::trust {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::Wide;

// The real build product, at a path set by the build. The tests only read it; changed bytes go to
// copies under the test's own root.
const fs::path kShippedCab = QDX_TRUST_CONTENT_CAB;

// One expected row. The digest is hex text, as in the build constants, and is turned into bytes
// only for the comparison.
struct ChainRow {
    std::string_view name;
    std::int32_t kind;
    std::string_view digest;
};

// The build's signing chain as the shipped content must list it, in this order.
std::vector<ChainRow> BuildChain() {
    return {{"Corvane Build Root CA", 0, build_digests::root_ca},
            {"Corvane Build Code Signing CA", 0, build_digests::code_ca},
            {"Corvane Software", 0, build_digests::maker},
            {"Corvane Build Timestamping", 0, build_digests::timestamping}};
}

void ExpectShippedContent(const content& shipped) {
    EXPECT_EQ(shipped.version, QDX_TRUST_CONTENT_VERSION);
    // Without a version above the builtin one, programs would keep their builtin table and the
    // shipped cabinet would have no effect.
    EXPECT_GT(shipped.version, builtin_content_version);
    const auto chain = BuildChain();
    // Stops before the loop can index past the shipped rows. It leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(shipped.entries.size(), chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        SCOPED_TRACE(std::string(chain[i].name));
        EXPECT_EQ(shipped.entries[i].description, chain[i].name);
        EXPECT_EQ(shipped.entries[i].kind, chain[i].kind);
        // The width is checked on its own, so two empty digests cannot pass as equal.
        EXPECT_EQ(shipped.entries[i].digest.size(), 32u);
        EXPECT_EQ(shipped.entries[i].digest, hex_to_bytes(chain[i].digest));
    }
}

class ShippedContentCab : public testing::ContentCab {
protected:
    void SetUp() override {
        testing::ContentCab::SetUp();
        // A fatal failure in SetUp skips the test body, so the tests may take the file as present.
        ASSERT_TRUE(fs::is_regular_file(kShippedCab)) << kShippedCab;
    }

    fs::path PlaceCopy(const Bytes& bytes, const std::string& folder) {
        const auto path = root_.Path() / folder / "cv-av-trust.cab";
        fs::create_directories(path.parent_path());
        // Binary mode keeps each byte as it is, which matters because one changed byte breaks the
        // signature. The temporary stream closes with the statement, so the copy is complete on
        // return.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
};

TEST_F(ShippedContentCab, IsSignedByTheMaker) {
    const auto validated = validate_cab(Wide(kShippedCab), builtin_content(), cache_);
    ASSERT_TRUE(validated) << validated.error().message();
    EXPECT_TRUE(*validated);
}

TEST_F(ShippedContentCab, ReadsAsTheShippedVersionWithTheBuildChain) {
    const auto read = read_content_from_cab(Wide(kShippedCab));
    ASSERT_TRUE(read) << read.error().message();
    ExpectShippedContent(*read);
}

TEST_F(ShippedContentCab, ReplacesTheBuiltinContentAndStillKnowsTheMaker) {
    const auto builtin = builtin_content();
    const auto updated = update_content_from_cab(Wide(kShippedCab), builtin, cache_);
    ASSERT_NE(updated, builtin);
    ExpectShippedContent(*updated);

    // Under the shipped table the build's own signatures must still classify as the maker's.
    result_cache fresh;
    // The empty cache forces a new judgement under the updated table; cache_ may already hold the
    // answer found under the builtin one.
    const auto validated = validate_cab(Wide(kShippedCab), updated, fresh);
    ASSERT_TRUE(validated) << validated.error().message();
    EXPECT_TRUE(*validated);
}

TEST_F(ShippedContentCab, IsTakenByTheRefreshOfTheProgramFolder) {
    const auto program_folder = Wide(kShippedCab.parent_path());
    // Module and host are the same folder and the content root does not exist, so the cabinet must
    // be taken even though one of the places fails. A clock that stands still is enough for a
    // single refresh.
    content_state state(content_state::folders{program_folder, program_folder, Wide(root_.Path() / "no-content")},
                        cache_, [] { return std::uint64_t{100'000'000}; });
    const auto refreshed = state.refresh_content(builtin_content());
    ASSERT_TRUE(refreshed);
    ExpectShippedContent(*refreshed);
    EXPECT_EQ(state.current(), refreshed);
}

TEST_F(ShippedContentCab, AnUnchangedCopyElsewhereIsStillTheMakers) {
    // The signature covers the bytes, not the location, so a copy in another folder must give the
    // same answer.
    const auto copy = PlaceCopy(Read(kShippedCab), "copy");
    const auto updated = update_content_from_cab(Wide(copy), builtin_content(), cache_);
    ASSERT_NE(updated, builtin_content());
    EXPECT_EQ(updated->version, QDX_TRUST_CONTENT_VERSION);
}

// Little-endian: 24 00 00 00 gives 36. Each byte is widened before the shift, since a plain byte
// becomes a signed int and shifting by 24 could reach its sign bit. There is no bounds check; the
// caller must make sure that at + 3 lies inside the buffer.
std::uint32_t Le32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Where a signed cabinet keeps things: the fixed header is 36 bytes, the signature's offset sits at 44.
constexpr std::size_t kCabinetSizeField = 8;
// Holds the offset of the first file record, not the record itself, so it has to be followed.
constexpr std::size_t kFirstFileRecordField = 16;
constexpr std::size_t kSignatureOffsetField = 44;
// 4 bytes of size, 4 of offset and 2 of folder index come first: 4 + 4 + 2 = 10.
constexpr std::size_t kFileRecordDate = 10;  // after the entry's size, offset and folder index

std::optional<std::size_t> EntryText(const Bytes& cab) {
    const std::string_view text(reinterpret_cast<const char*>(cab.data()), cab.size());
    // Works only while the entry is stored uncompressed, with the maker's hex digest readable in
    // the raw bytes. Otherwise nothing is found and the test fails instead of flipping an
    // unrelated byte.
    const auto at = text.find(build_digests::maker);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<std::size_t> EntryDate(const Bytes& cab) {
    const std::size_t at = Le32(cab, kFirstFileRecordField) + kFileRecordDate;
    return at < cab.size() ? std::optional<std::size_t>(at) : std::nullopt;
}

// The parameter is unused but needed to fit FlipCase::locate. The field's lowest byte comes first,
// so flipping its last bit makes the stated size wrong by one.
std::optional<std::size_t> CabinetSize(const Bytes&) { return kCabinetSizeField; }

// The last byte of the PKCS#7 structure: the end of the signer's encrypted digest (the block may be padded after).
std::optional<std::size_t> SignatureValue(const Bytes& cab) {
    const std::size_t start = Le32(cab, kSignatureOffsetField);
    // 0x30 is the DER tag of a SEQUENCE, which opens the structure. The bounds test must come
    // first, as it guards this read and the one of the length byte.
    if (start + 2 > cab.size() || cab[start] != 0x30) return std::nullopt;
    std::size_t length = cab[start + 1];
    std::size_t header = 2;
    // Long form: the low seven bits say how many big-endian length bytes follow. For 30 82 1A 2B,
    // count is 2, length is 0x1A2B = 6699 and header is 4, so end is start + 6703.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // A count of 0 would mean an indefinite length, which DER does not allow. The limit of 4
        // keeps the sums below small.
        if (count == 0 || count > 4 || start + 2 + count > cab.size()) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = length << 8 | cab[start + 2 + i];
        header += count;
    }
    const std::size_t end = start + header + length;
    if (end > cab.size()) return std::nullopt;
    return end - 1;
}

struct FlipCase {
    const char* label;
    std::optional<std::size_t> (*locate)(const Bytes&);
};

class ShippedContentCabFlipped : public ShippedContentCab, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(ShippedContentCabFlipped, IsRefused) {
    Bytes bytes = Read(kShippedCab);
    // Covers the header reads in the locators: the highest one takes bytes 44 to 47.
    ASSERT_GT(bytes.size(), kSignatureOffsetField + 4);
    const auto at = GetParam().locate(bytes);
    ASSERT_TRUE(at.has_value());
    bytes[*at] ^= 0x01;
    const auto flipped = PlaceCopy(bytes, "flipped");

    const auto validated = validate_cab(Wide(flipped), builtin_content(), cache_);
    // Either outcome counts as refusal, an error or a plain false, because the damaged place
    // decides how far the check gets.
    EXPECT_FALSE(validated && *validated);
    EXPECT_EQ(update_content_from_cab(Wide(flipped), builtin_content(), cache_), builtin_content());
}

// The places differ in kind: content, file metadata, cabinet header and the signature itself. The
// date does not touch the content text, yet changing it must still spoil the cabinet.
INSTANTIATE_TEST_SUITE_P(Cases, ShippedContentCabFlipped,
                         ::testing::Values(FlipCase{"entry_text", EntryText}, FlipCase{"entry_date", EntryDate},
                                           FlipCase{"cabinet_size", CabinetSize},
                                           FlipCase{"signature_value", SignatureValue}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ctp::trust
