#include "CertificateFactory.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trust/CertificateChain.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace certificates = platform::certificates;
using Bytes = std::vector<std::uint8_t>;
using platform::testing::BioFree;
using platform::testing::Issued;
using platform::testing::LoadBuildCertificate;

// The trusted roots are parsed once and kept while the folder stays as it is: every change to the folder within
// one process must still reach the next chain.
class TrustedRootsChange : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_);
        root_ = LoadBuildCertificate("root-ca");
        codeCa_ = LoadBuildCertificate("code-ca");
        maker_ = LoadBuildCertificate("maker");
    }

    void Put(const std::string& name, const Issued& certificate) {
        const auto temporary = folder_.parent_path() / (name + ".new");
        {
            std::unique_ptr<BIO, BioFree> out(BIO_new_file(temporary.c_str(), "wb"));
            PEM_write_bio_X509(out.get(), certificate.cert.get());
        }
        std::filesystem::rename(temporary, folder_ / name);
    }

    // Writes over the file itself: same name, same inode.
    void Overwrite(const std::string& name, const Issued& certificate) {
        std::unique_ptr<BIO, BioFree> out(BIO_new_file((folder_ / name).c_str(), "r+b"));
        ASSERT_TRUE(out);
        PEM_write_bio_X509(out.get(), certificate.cert.get());
    }

    // Longer than a change stays new to the store: what it read from then on is kept and only looked at again.
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

    std::uint32_t Status() {
        const Bytes intermediate = codeCa_.Der();
        const auto chain = certificates::BuildChain(maker_.Der(), {intermediate}, std::nullopt,
                                                    certificates::ChainUsage::CodeSigning);
        EXPECT_TRUE(chain.has_value());
        return chain ? chain->errorStatus : ~0u;
    }

    platform::testing::TestMachineRoot machine_;
    const std::filesystem::path folder_ = platform::MachinePath(platform::MachinePlace::TrustedRoots);
    Issued root_, codeCa_, maker_;
};

TEST_F(TrustedRootsChange, AddedReplacedAndRemovedRootsCountAtTheNextChain) {
    const auto untrusted = Status();
    EXPECT_NE(untrusted, 0u);
    Put("build.pem", root_);
    EXPECT_EQ(Status(), 0u);
    EXPECT_EQ(Status(), 0u);  // kept, still the same answer
    Put("build.pem", codeCa_);  // the same name now holds another certificate
    EXPECT_EQ(Status(), untrusted);
    Put("other.pem", root_);
    EXPECT_EQ(Status(), 0u);
    std::filesystem::remove(folder_ / "other.pem");
    EXPECT_EQ(Status(), untrusted);
}

TEST_F(TrustedRootsChange, ChangesMadeAfterTheRootsWereKeptCountAtTheNextChain) {
    const auto untrusted = Status();
    Put("build.pem", root_);
    Settle();
    EXPECT_EQ(Status(), 0u);
    EXPECT_EQ(Status(), 0u);  // from the kept store
    Overwrite("build.pem", codeCa_);
    EXPECT_EQ(Status(), untrusted);
    Settle();
    EXPECT_EQ(Status(), untrusted);
    Put("other.pem", root_);
    EXPECT_EQ(Status(), 0u);
    Settle();
    EXPECT_EQ(Status(), 0u);
    std::filesystem::remove(folder_ / "other.pem");
    EXPECT_EQ(Status(), untrusted);
}

}  // namespace
