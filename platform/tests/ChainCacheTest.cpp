#include "CertificateFactory.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trust/CertificateChain.h"
#include "platform/trust/ChainCache.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

namespace certificates = platform::certificates;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::BioFree;
using platform::testing::LoadBuildCertificate;

// A chain is kept only while the cache that holds it lives, and only for exactly the same inputs.
TEST(ChainCache, AChainIsReusedOnlyForTheSameInputsWhileTheCacheLives) {
    platform::testing::TestMachineRoot machine;
    const auto folder = platform::MachinePath(platform::MachinePlace::TrustedRoots);
    std::filesystem::create_directories(folder);
    {
        std::unique_ptr<BIO, BioFree> out(BIO_new_file((folder / "root.pem").c_str(), "wb"));
        PEM_write_bio_X509(out.get(), LoadBuildCertificate("root-ca").cert.get());
    }
    const Bytes maker = LoadBuildCertificate("maker").Der();
    const Bytes codeCa = LoadBuildCertificate("code-ca").Der();
    const std::time_t at = std::time(nullptr);
    const auto status = [&](std::time_t when) {
        const auto chain =
            certificates::BuildChain(maker, {codeCa}, when, certificates::ChainUsage::CodeSigning);
        EXPECT_TRUE(chain.has_value());
        return chain ? chain->errorStatus : ~0u;
    };
    {
        const certificates::ChainCache cache;
        EXPECT_EQ(status(at), 0u);
        std::filesystem::remove(folder / "root.pem");
        {
            const certificates::ChainCache nested;  // adds to the outer cache
            EXPECT_EQ(status(at), 0u);              // the chain this check already built
        }
        EXPECT_NE(status(at + 1), 0u);  // another time is another chain, built against the roots as they are now
        EXPECT_EQ(status(at), 0u);
    }
    EXPECT_NE(status(at), 0u);  // the cache is gone: the removed root counts
}

}  // namespace
