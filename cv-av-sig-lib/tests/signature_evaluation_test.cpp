/*
 * Checks how the certificate chains of signatures turn into trust flags, how those flags are
 * spelled as text, and how validating a file joins reading, classifying and caching. Digests made
 * from a size and a seed appear both in a fixed table and in hand-built chains, so the rows a
 * chain hits are known in advance. The file tests put a fake reader in place of the real one; its
 * call count shows whether an answer came from a read, from the cache or from signatures given in
 * the request. Expected flags are mostly plain numbers, so a changed bit value fails here too.
 */
#include "cv-av-sig-lib/trust/signature_evaluation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ctp::trust {
namespace signature_evaluation_test {
namespace {

namespace crypto = core_tech::v1::crypto;
using Digest = std::vector<std::uint8_t>;

// The bytes count up from the seed, wrapping at 256: DigestOf(32, 0x10) is 0x10 to 0x2F. Equal
// seeds with different sizes therefore share a prefix, which the prefix cases depend on, while
// different seeds already differ in the first byte.
Digest DigestOf(std::size_t size, std::uint8_t seed) {
    Digest digest(size);
    for (std::size_t i = 0; i < size; ++i) digest[i] = static_cast<std::uint8_t>(seed + i);
    return digest;
}

// A signature whose chain runs signer -> issuer -> ... with these signature hashes.
std::unique_ptr<crypto::signature_info> Signature(crypto::signature_type type, crypto::signature_status status,
                                                  const std::vector<Digest>& chain) {
    auto signature = std::make_unique<crypto::signature_info>();
    signature->type = type;
    signature->status = status;
    // Points at the slot the next certificate goes into: first the signer, then the issuer of the
    // certificate just made. {A, B} gives signer A with issuer B, and B's issuer stays null; an
    // empty chain leaves the signer itself null.
    std::unique_ptr<crypto::certificate_info>* link = &signature->signer;
    int number = 0;
    for (const auto& hash : chain) {
        *link = std::make_unique<crypto::certificate_info>();
        (*link)->subject_name = L"cert " + std::to_wstring(number++);
        (*link)->signature_hash = hash;
        link = &(*link)->issuer;
    }
    return signature;
}

// Rows of kinds 0..3 and an unknown kind 9, with both SHA-1 and SHA-256 widths; the last two share a digest.
content Table() {
    content table;
    table.version = 7;
    // A match on kind 0 gives flag 0x8, kind 1 gives 0x10, kind 2 gives 0x20, kind 3 gives 0x100,
    // and kind 9 gives nothing. Row order matters for the last two: swapping them would turn the
    // expected 0x10 of the equal-digest case into 0x8.
    table.entries = {
        {"maker", 0, DigestOf(32, 0x10)},      {"vendor", 1, DigestOf(20, 0x20)},
        {"hardware", 2, DigestOf(32, 0x30)},   {"fourth", 3, DigestOf(32, 0x40)},
        {"unknown", 9, DigestOf(32, 0x50)},    {"short maker", 0, DigestOf(20, 0x60)},
        {"first of two", 1, DigestOf(48, 0x70)}, {"second of two", 0, DigestOf(48, 0x70)},
    };
    return table;
}

constexpr auto kEmbedded = crypto::signature_types::embedded;
constexpr auto kCatalog = crypto::signature_types::catalog;
constexpr auto kVerified = crypto::signature_statuses::verified;

// The chain lists hashes from the signer upwards, and the expected value is the complete flag set,
// so a surplus bit fails a case just as a missing one does.
struct ClassifyCase {
    const char* name;
    crypto::signature_type type;
    crypto::signature_status status;
    std::vector<Digest> chain;
    trust_flags expected;
};

class ClassifySignature : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifySignature, GivesTheExpectedFlags) {
    const auto& c = GetParam();
    EXPECT_EQ(classify_signature(*Signature(c.type, c.status, c.chain), Table()), c.expected);
}

// Type bits give 0x1 and 0x2, the verified status gives 0x4, and the table adds the rest. In
// intermediate_only, status 0 gives no 0x4 and only the middle hash hits a row, of kind 2, so the
// result is 0x1 | 0x20. The case names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifySignature,
    ::testing::Values(
        ClassifyCase{"maker_signer_verified", kEmbedded, kVerified, {DigestOf(32, 0x10), DigestOf(32, 1)},
                     0x1 | 0x4 | 0x8},
        ClassifyCase{"intermediate_only", kEmbedded, 0, {DigestOf(32, 1), DigestOf(32, 0x30), DigestOf(32, 2)},
                     0x1 | 0x20},
        ClassifyCase{"vendor_root_in_catalog", kCatalog, kVerified, {DigestOf(32, 1), DigestOf(20, 0x20)},
                     0x2 | 0x4 | 0x10},
        ClassifyCase{"fourth_group", kEmbedded, 0, {DigestOf(32, 0x40)}, 0x1 | 0x100},
        ClassifyCase{"unknown_kind_adds_nothing", kEmbedded, 0, {DigestOf(32, 0x50)}, 0x1},
        // A 20-byte row never matches a 32-byte hash that starts with the same bytes, nor the reverse.
        ClassifyCase{"longer_hash_same_prefix", kEmbedded, 0, {DigestOf(32, 0x20), DigestOf(32, 0x60)}, 0x1},
        ClassifyCase{"shorter_hash_same_prefix", kEmbedded, 0, {DigestOf(20, 0x10)}, 0x1},
        ClassifyCase{"equal_digests_earlier_row_wins", kEmbedded, 0, {DigestOf(48, 0x70)}, 0x1 | 0x10},
        ClassifyCase{"every_chain_level_counts", kEmbedded | kCatalog, kVerified,
                     {DigestOf(32, 0x10), DigestOf(32, 0x30), DigestOf(20, 0x20)}, 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20},
        ClassifyCase{"no_chain", kCatalog, kVerified, {}, 0x2 | 0x4},
        ClassifyCase{"other_status_bits_are_not_chained", kEmbedded,
                     crypto::signature_statuses::untrusted_root | crypto::signature_statuses::expired,
                     {DigestOf(32, 0x10)}, 0x1 | 0x8},
        ClassifyCase{"no_type_bits", crypto::signature_types::timestamp, 0, {DigestOf(32, 1)}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifySignatureChain, CertificatesOutsideTheSignerChainDoNotCount) {
    // The maker's certificate only signs the countersignature: it is not in the file signer's chain.
    auto signature = Signature(kEmbedded, kVerified, {DigestOf(32, 1)});
    // Walking into the timestamp's own chain would find the maker's row and give 0xD instead of
    // 0x5.
    signature->timestamp = Signature(crypto::signature_types::timestamp, kVerified, {DigestOf(32, 0x10)});
    EXPECT_EQ(classify_signature(*signature, Table()), 0x1u | 0x4u);
}

TEST(ClassifySignatureChain, EmptyTableGivesOnlyTypeAndChainBits) {
    EXPECT_EQ(classify_signature(*Signature(kEmbedded, kVerified, {DigestOf(32, 0x10)}), content{}), 0x5u);
}

struct NamesCase {
    trust_flags value;
    const char* expected;
};

class FlagsToString : public ::testing::TestWithParam<NamesCase> {};

TEST_P(FlagsToString, NamesTheSetBitsInOrder) {
    EXPECT_EQ(flags_to_string(GetParam().value), GetParam().expected);
}

// The names run from the lowest bit upwards, and bits without a name print nothing.
// 0x8000000000000105 holds the top bit, 0x100, 0x4 and 0x1, of which just the last two are named.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsToString,
    ::testing::Values(NamesCase{0, ""}, NamesCase{0x8, "[is_corvane]"},
                      NamesCase{0xFF, "[embedded_signed][catalog_signed][chained][is_corvane][is_microsoft][is_whql]"
                                      "[hash_whitelisted][hash_blacklisted]"},
                      NamesCase{0x100, ""}, NamesCase{0x8000000000000105ull, "[embedded_signed][chained]"},
                      NamesCase{0x30, "[is_microsoft][is_whql]"}));

// A signature reader that hands out prepared records and counts its calls.
class FakeReader {
public:
    std::vector<std::vector<Digest>> chains;  // one embedded, verified signature per chain
    // A default error code means success, so the reader fails only once a test sets this.
    std::error_code failure;
    int calls = 0;
    // Starts at a value other than -1, so a test that expects -1 also proves that the reader was
    // called.
    int last_handle = -2;
    crypto::signature_type last_type = 0;
    std::wstring last_path;

    // The lambda holds a pointer to this object, which must outlive it. Chains and failure are
    // looked at on each call, so a test can change them between two validations.
    signature_reader Reader() {
        return [this](int handle, crypto::signature_type type, std::wstring_view path)
                   -> core_tech::v1::outcome<crypto::signature_list> {
            ++calls;
            last_handle = handle;
            last_type = type;
            // Copied into an owned string, because the view need not stay valid after the call.
            last_path = path;
            if (failure) return failure;
            crypto::signature_list list;
            for (const auto& chain : chains) list.push_back(Signature(kEmbedded, kVerified, chain));
            return list;
        };
    }
};

journal_info Identity(std::uint64_t id, std::int64_t usn) {
    journal_info info;
    info.file_id[0] = id;
    info.usn = usn;
    return info;
}

class ValidateFile : public ::testing::Test {
protected:
    std::shared_ptr<const content> table_ = std::make_shared<const content>(Table());
    // A new fixture is built for each test, so the cache starts empty and call counts don't depend
    // on the order of tests.
    result_cache cache_;
    FakeReader fake_;
};

TEST_F(ValidateFile, CombinesEverySignature) {
    fake_.chains = {{DigestOf(32, 0x10)}, {DigestOf(32, 1), DigestOf(20, 0x20)}};
    validate_request request;
    request.path = L"/opt/app/lib.so";
    const auto result = validate_file(request, table_, cache_, fake_.Reader());
    ASSERT_TRUE(result);
    // The first chain gives 0x1 | 0x4 | 0x8 and the second 0x1 | 0x4 | 0x10; the answer is the
    // union of both.
    EXPECT_EQ(*result, 0x1u | 0x4u | 0x8u | 0x10u);
    EXPECT_EQ(fake_.last_path, L"/opt/app/lib.so");
    EXPECT_EQ(fake_.last_handle, -1);
}

TEST_F(ValidateFile, UnsignedFileGivesZero) {
    validate_request request;
    request.path = L"/opt/app/plain";
    const auto result = validate_file(request, table_, cache_, fake_.Reader());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0u);
}

TEST_F(ValidateFile, ReaderFailureKeepsTheCauseAndStoresNothing) {
    fake_.failure = std::error_code(2, std::system_category());
    validate_request request;
    request.path = L"/opt/app/missing";
    request.identity = Identity(5, 9);
    // 0x3 asks for both signature types and 0x80 turns the cache on. With an identity given as
    // well, the failure is the one thing that keeps an entry out.
    request.flags = 0x83;
    const auto result = validate_file(request, table_, cache_, fake_.Reader());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fake_.failure);
    EXPECT_TRUE(cache_.entries().empty());
}

TEST_F(ValidateFile, GivenSignaturesAreClassifiedWithoutReading) {
    crypto::signature_list given;
    given.push_back(Signature(kCatalog, 0, {DigestOf(32, 0x30)}));
    validate_request request;
    request.signatures = given;
    request.path = L"/opt/app/driver";
    const auto result = validate_file(request, table_, cache_, fake_.Reader());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0x2u | 0x20u);
    // The fake has no chains, so a read would also have given 0 instead of 0x22.
    EXPECT_EQ(fake_.calls, 0);
}

struct TypeCase {
    std::uint64_t request;
    crypto::signature_type read;
};

class ValidateFileTypes : public ValidateFile, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(ValidateFileTypes, RequestFlagsChooseWhatIsRead) {
    validate_request request;
    request.path = L"/opt/app/x";
    request.handle = 17;
    request.flags = GetParam().request;
    request.identity = Identity(1, 1);
    ASSERT_TRUE(validate_file(request, table_, cache_, fake_.Reader()));
    EXPECT_EQ(fake_.last_type, GetParam().read);
    EXPECT_EQ(fake_.last_handle, 17);
}

// Only bits 0x1 and 0x2 select a type. When neither is set, as in 0x0 and 0x40, both types are
// read.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateFileTypes,
                         ::testing::Values(TypeCase{0x1, kEmbedded}, TypeCase{0x2, kCatalog},
                                           TypeCase{0x3, kEmbedded | kCatalog}, TypeCase{0x0, kEmbedded | kCatalog},
                                           TypeCase{0x40, kEmbedded | kCatalog},
                                           TypeCase{0x83, kEmbedded | kCatalog}));

TEST_F(ValidateFile, UseCacheComputesOncePerIdentity) {
    fake_.chains = {{DigestOf(32, 0x10)}};
    validate_request request;
    request.path = L"/opt/app/lib.so";
    request.identity = Identity(5, 9);
    request.flags = 0x83;
    ASSERT_EQ(*validate_file(request, table_, cache_, fake_.Reader()), 0xDu);
    fake_.chains.clear();  // a second read would now give 0
    ASSERT_EQ(*validate_file(request, table_, cache_, fake_.Reader()), 0xDu);
    EXPECT_EQ(fake_.calls, 1);

    // Same file id with a new usn, so the entry stored under (5, 9) no longer matches and the
    // reader is asked again.
    request.identity = Identity(5, 10);  // the file changed
    EXPECT_EQ(*validate_file(request, table_, cache_, fake_.Reader()), 0u);
    EXPECT_EQ(fake_.calls, 2);
}

TEST_F(ValidateFile, WithoutUseCacheNothingIsLookedUpOrStored) {
    fake_.chains = {{DigestOf(32, 0x10)}};
    validate_request request;
    request.path = L"/opt/app/lib.so";
    request.identity = Identity(5, 9);
    // The same request as in the caching test but without 0x80, so a known identity alone doesn't
    // bring the cache in.
    request.flags = 0x3;
    ASSERT_TRUE(validate_file(request, table_, cache_, fake_.Reader()));
    ASSERT_TRUE(validate_file(request, table_, cache_, fake_.Reader()));
    EXPECT_EQ(fake_.calls, 2);
    EXPECT_TRUE(cache_.entries().empty());
}

TEST_F(ValidateFile, UnknownIdentityRunsUncachedAndStoresNothing) {
    fake_.chains = {{DigestOf(32, 0x10)}};
    validate_request request;
    // No identity is set and the path is meant not to exist, so there is nothing to key an entry
    // by. The request still succeeds, at the price of a read on each call.
    request.path = L"/nonexistent/trust-test/lib.so";
    request.flags = 0x83;
    ASSERT_EQ(*validate_file(request, table_, cache_, fake_.Reader()), 0xDu);
    ASSERT_EQ(*validate_file(request, table_, cache_, fake_.Reader()), 0xDu);
    EXPECT_EQ(fake_.calls, 2);
    EXPECT_TRUE(cache_.entries().empty());
}

TEST_F(ValidateFile, NullTableClassifiesAgainstNoRows) {
    fake_.chains = {{DigestOf(32, 0x10)}};
    validate_request request;
    request.path = L"/opt/app/lib.so";
    // A null table acts like an empty one: the type and chain bits remain, and the maker's 0x8 is
    // gone.
    EXPECT_EQ(*validate_file(request, nullptr, cache_, fake_.Reader()), 0x5u);
}

}  // namespace
}  // namespace signature_evaluation_test
}  // namespace ctp::trust
