/*
 * Pins the compiled-in signer table: its size, the number of rows for each kind and digest width,
 * selected rows at fixed positions, and the rows for the build's own certificates. The certificate
 * digests are worked out from the certificates through OpenSSL and then looked up, so a wrong
 * constant in the table cannot confirm itself. Adding, dropping or moving a row means changing the
 * counts, positions and widths here together.
 */
#include "cv-av-sig-lib/trust/content_builtin.h"

#include "platform/tests/CertificateFactory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace ctp::trust {
namespace {

// The certificate's signed part under its own signature digest, computed here independently of the build script.
std::vector<std::uint8_t> SignatureHashOf(const platform::testing::Issued& issued) {
    int digest_nid = NID_undef;
    // These checks are EXPECT because an ASSERT returns without a value, which a function
    // returning a vector cannot do.
    EXPECT_EQ(X509_get_signature_info(issued.cert.get(), &digest_nid, nullptr, nullptr, nullptr), 1);
    const EVP_MD* digest = EVP_get_digestbynid(digest_nid);
    EXPECT_NE(digest, nullptr);
    unsigned char* tbs = nullptr;
    // With tbs null, OpenSSL allocates the buffer and stores its address there, so this function
    // owns it and must release it with OPENSSL_free.
    const int length = i2d_re_X509_tbs(issued.cert.get(), &tbs);
    std::vector<std::uint8_t> hash(static_cast<std::size_t>(EVP_MD_get_size(digest)));
    EVP_Digest(tbs, static_cast<std::size_t>(length), hash.data(), nullptr, digest, nullptr);
    OPENSSL_free(tbs);
    return hash;
}

TEST(BuiltinTable, HasTheFixedShapeByKindAndWidth) {
    const auto table = builtin_cert_table();
    ASSERT_EQ(table.size(), 56u);
    // A map compared as a whole also catches a combination that should not exist: a single {3, 20}
    // row would add a key that expected lacks.
    std::map<std::pair<std::int32_t, std::size_t>, int> counts;
    for (const auto& entry : table) ++counts[{entry.kind, entry.digest.size()}];
    // Each item is {kind, width}, rows. The rows add up to 25 + 23 + 4 + 4 = 56 for kinds 0 to 3.
    const std::map<std::pair<std::int32_t, std::size_t>, int> expected = {
        {{0, 20}, 5}, {{0, 32}, 19}, {{0, 48}, 1}, {{1, 20}, 8}, {{1, 32}, 13},
        {{1, 48}, 2}, {{2, 20}, 1},  {{2, 32}, 3}, {{3, 32}, 4}};
    EXPECT_EQ(counts, expected);
}

TEST(BuiltinTable, FixedRowsSitAtTheirPositions) {
    struct Row {
        std::size_t position;  // from 1
        std::int32_t kind;
        std::size_t width;
        const char* description;
    };
    const Row rows[] = {
        {1, 1, 20, "Microsoft Code Signing PCA, expires 2012"},
        {4, 1, 32, "Microsoft Windows PCA 2010, expires Sun Jul  6 16:50:23 2025"},
        {11, 1, 32, "Microsoft Windows Production PCA 2011, expires Sun Oct 19 14 : 51 : 42 2026"},
        {16, 2, 20, "Microsoft Windows Hardware Compatibility PCA, expires Sun Jun  4 17 : 15 : 46 2020"},
        {22, 2, 32, "Microsoft Windows Third Party Component CA 2014, expires 2029"},
        {37, 1, 32, "Microsoft Development PCA 2014 expires 05/28/2029"},
        {41, 1, 32, "Windows UEFI CA 2023 sha2 cert expires 06/14/2035"},
        {48, 1, 48, "Microsoft Windows Code Signing PCA 2024 expires 06/24/2035"},
        {55, 1, 48, "Windows Production PCA 2023 expires 06/14/2035"},
        {56, 1, 32, "Microsoft Windows Production PCA 2026 RSA2048-SHA256 expires 08/05/2031"},
    };
    const auto table = builtin_cert_table();
    // Fatal on purpose: the lookups below index up to table[55] without a bounds check.
    ASSERT_EQ(table.size(), 56u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.position);
        const auto& entry = table[row.position - 1];
        EXPECT_EQ(entry.kind, row.kind);
        EXPECT_EQ(entry.digest.size(), row.width);
        EXPECT_EQ(entry.description, row.description);
    }
    // Fourteen widths for positions 23 to 36, that is table[22] to table[35]. They include all
    // five 20-byte rows and the single 48-byte row of kind 0.
    const std::size_t maker_widths[] = {20, 20, 32, 20, 20, 32, 48, 32, 20, 32, 32, 32, 32, 32};
    for (std::size_t i = 0; i < std::size(maker_widths); ++i) {
        SCOPED_TRACE(23 + i);
        EXPECT_EQ(table[22 + i].kind, 0);
        EXPECT_EQ(table[22 + i].digest.size(), maker_widths[i]);
    }
    // The shape test allows four rows of kind 3, so these positions are all of them.
    for (std::size_t position : {44u, 46u, 52u, 53u}) {
        SCOPED_TRACE(position);
        EXPECT_EQ(table[position - 1].kind, 3);
        EXPECT_EQ(table[position - 1].digest.size(), 32u);
    }
}

TEST(BuiltinTable, CarriesTheSignatureHashesOfTheBuildChainAsTheMaker) {
    const auto table = builtin_cert_table();
    for (const char* name : {"root-ca", "code-ca", "maker", "timestamping"}) {
        SCOPED_TRACE(name);
        const auto hash = SignatureHashOf(platform::testing::LoadBuildCertificate(name));
        ASSERT_FALSE(hash.empty());
        // The search is by digest over the whole table, so these rows may move without breaking
        // this test.
        const auto found = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.digest == hash; });
        ASSERT_NE(found, table.end());
        EXPECT_EQ(found->kind, 0);
    }
}

TEST(BuiltinTable, ContentIsVersionSevenAndSharedOnce) {
    const auto first = builtin_content();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->version, 7u);
    EXPECT_EQ(first->entries.size(), 56u);
    // Equal pointers, not just equal contents: callers can tell "still the builtin table" by
    // comparing the shared pointers.
    EXPECT_EQ(first.get(), builtin_content().get());
}

}  // namespace
}  // namespace ctp::trust
