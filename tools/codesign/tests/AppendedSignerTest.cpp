#include "tools/codesign/AppendedSigner.h"

#include "platform/testing/TestMachineRoot.h"
#include "platform/trust/AppendedSignatureFormat.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace format = platform::appended_signature;
using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path kSigningDir = QDX_SIGNING_DIR;

tools::codesign::SigningIdentity BuildIdentity() {
    return {kSigningDir / "maker.key", kSigningDir / "maker.pem", {kSigningDir / "code-ca.pem"}};
}

Bytes Sample() {
    Bytes bytes(4096);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

// Verifies the appended signature against the build's root only (the intermediate travels in the signature).
bool VerifiesAgainstBuildRoot(const Bytes& file) {
    const auto parts = format::split(file);
    if (!parts) return false;
    const unsigned char* der = parts->signature.data();
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        d2i_PKCS7(nullptr, &der, static_cast<long>(parts->signature.size())), PKCS7_free);
    if (!p7) return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> rootBio(BIO_new_file((kSigningDir / "root-ca.pem").c_str(), "rb"),
                                                      BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> root(PEM_read_bio_X509(rootBio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    X509_STORE_add_cert(store.get(), root.get());
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    std::unique_ptr<BIO, decltype(&BIO_free)> content(
        BIO_new_mem_buf(parts->content.data(), static_cast<int>(parts->content.size())), BIO_free);
    return PKCS7_verify(p7.get(), nullptr, store.get(), content.get(), nullptr, PKCS7_BINARY) == 1;
}

TEST(AppendedSigner, SignedContentVerifiesAndKeepsTheOriginalBytesInFront) {
    std::string error;
    const Bytes original = Sample();
    const Bytes signed_file = tools::codesign::SignContent(original, BuildIdentity(), error);
    ASSERT_FALSE(signed_file.empty()) << error;
    const auto parts = format::split(signed_file);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(Bytes(parts->content.begin(), parts->content.end()), original);
    EXPECT_TRUE(VerifiesAgainstBuildRoot(signed_file));
}

TEST(AppendedSigner, ResigningReplacesTheSignatureInsteadOfStackingOne) {
    std::string error;
    const Bytes original = Sample();
    const Bytes once = tools::codesign::SignContent(original, BuildIdentity(), error);
    const Bytes twice = tools::codesign::SignContent(once, BuildIdentity(), error);
    ASSERT_FALSE(twice.empty()) << error;
    const auto parts = format::split(twice);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(Bytes(parts->content.begin(), parts->content.end()), original);
    EXPECT_TRUE(VerifiesAgainstBuildRoot(twice));
}

TEST(AppendedSigner, AFlippedContentByteNoLongerVerifies) {
    std::string error;
    Bytes signed_file = tools::codesign::SignContent(Sample(), BuildIdentity(), error);
    ASSERT_FALSE(signed_file.empty()) << error;
    signed_file[100] ^= 0x01;
    EXPECT_FALSE(VerifiesAgainstBuildRoot(signed_file));
}

TEST(AppendedSigner, MissingKeyIsReportedNotSigned) {
    std::string error;
    auto identity = BuildIdentity();
    identity.privateKey = kSigningDir / "no-such.key";
    EXPECT_TRUE(tools::codesign::SignContent(Sample(), identity, error).empty());
    EXPECT_NE(error.find("private key"), std::string::npos);
}

TEST(AppendedSigner, SignFileKeepsPermissionsAndReplacesInPlace) {
    platform::testing::TestMachineRoot root;
    const auto path = root.Path() / "program";
    {
        const Bytes original = Sample();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(original.data()),
                                                    static_cast<std::streamsize>(original.size()));
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
    std::string error;
    ASSERT_TRUE(tools::codesign::SignFile(path, BuildIdentity(), error)) << error;
    std::ifstream in(path, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(VerifiesAgainstBuildRoot(written));
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_all | std::filesystem::perms::group_read);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".signing"));
}

struct TrailerCase {
    const char* name;
    std::size_t length_field;      // the signature length the record announces
    std::uint8_t id_type;
    bool damage_marker;
    bool accepted;
};

class AppendedSignatureSplit : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(AppendedSignatureSplit, AcceptsOnlyWellFormedTrailers) {
    const auto& c = GetParam();
    Bytes file(64, 0xAA);                       // content
    file.insert(file.end(), 16, 0x30);          // a 16-byte "signature"
    auto record = format::make_record(static_cast<std::uint32_t>(c.length_field));
    record[2] = c.id_type;
    file.insert(file.end(), record.begin(), record.end());
    file.insert(file.end(), format::marker.begin(), format::marker.end());
    if (c.damage_marker) file.back() = 'x';
    const auto parts = format::split(file);
    ASSERT_EQ(parts.has_value(), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(parts->signature.size(), c.length_field);
        EXPECT_EQ(parts->content.size() + parts->signature.size(), 80u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendedSignatureSplit,
    ::testing::Values(TrailerCase{"well_formed", 16, format::id_type_pkcs7, false, true},
                      TrailerCase{"whole_front_is_signature", 80, format::id_type_pkcs7, false, true},
                      TrailerCase{"longer_than_file", 81, format::id_type_pkcs7, false, false},
                      TrailerCase{"zero_length", 0, format::id_type_pkcs7, false, false},
                      TrailerCase{"other_id_type", 16, 1, false, false},
                      TrailerCase{"damaged_marker", 16, format::id_type_pkcs7, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendedSignatureSplit, ShortOrUnsignedFilesHaveNoSignature) {
    EXPECT_FALSE(format::split(Bytes{}).has_value());
    EXPECT_FALSE(format::split(Sample()).has_value());
}

}  // namespace
