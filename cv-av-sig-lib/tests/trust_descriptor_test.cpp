#include "cv-av-sig-lib/trust/trust_validate.h"

#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// A check through an open descriptor judges the file that descriptor has open, whatever the path names since:
// the caller goes on to use exactly that descriptor.
class TrustDescriptor : public platform::testing::AuthenticodeSigningTest {
protected:
    platform::UniqueFd Open(const std::filesystem::path& path) {
        int error = 0;
        platform::UniqueFd fd = platform::OpenFileForReading(path, error);
        EXPECT_TRUE(fd.IsValid()) << path << ": " << error;
        return fd;
    }

    // Puts `bytes` at `path` as a new file, the way an attacker would swap it under a caller.
    void Replace(const std::filesystem::path& path, const Bytes& bytes) {
        const auto swapped = Write(path.filename().string() + ".new", bytes);
        std::filesystem::rename(swapped, path);
    }
};

TEST_F(TrustDescriptor, TheOpenFileIsJudgedNotWhatThePathNamesNow) {
    const Bytes maker = Sign(platform::testing::MinimalPe(), ".exe");
    const Bytes plain = platform::testing::MinimalPe();
    struct Case {
        const char* name;
        const Bytes* opened;
        const Bytes* putInstead;
        bool openedIsMakers;
    };
    const Case cases[] = {{"signed-then-plain.exe", &maker, &plain, true},
                          {"plain-then-signed.exe", &plain, &maker, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Write(c.name, *c.opened);
        const platform::UniqueFd fd = Open(path);
        Replace(path, *c.putInstead);
        const std::wstring wide = platform::Utf8ToWide(path.string());

        // The path form judges (and caches) the new file first; the descriptor form must not take that answer.
        const auto byPath = ctp::trust::validate(wide);
        ASSERT_TRUE(byPath) << byPath.error().message();
        EXPECT_EQ(*byPath, !c.openedIsMakers);
        const auto byDescriptor = ctp::trust::validate(wide, fd.Get());
        ASSERT_TRUE(byDescriptor) << byDescriptor.error().message();
        EXPECT_EQ(*byDescriptor, c.openedIsMakers);
        // Through the cache a second time, still the open file's answer.
        EXPECT_EQ(ctp::trust::validate(wide, fd.Get()).value(), c.openedIsMakers);
    }
}

TEST_F(TrustDescriptor, ADescriptorIsReadEvenWhenThePathIsGone) {
    const auto path = Write("gone.exe", Sign(platform::testing::MinimalPe(), ".exe"));
    const platform::UniqueFd fd = Open(path);
    std::filesystem::remove(path);
    const std::wstring wide = platform::Utf8ToWide(path.string());
    const auto verdict = ctp::trust::validate(wide, fd.Get());
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_TRUE(*verdict);
    // Without the descriptor the missing path is what it always was: error 2.
    const auto byPath = ctp::trust::validate(wide, -1);
    ASSERT_FALSE(byPath);
    EXPECT_EQ(byPath.error().value(), 2);
}

TEST_F(TrustDescriptor, TheLibraryEntryReadsTheDescriptorOverTheHandle) {
    const auto maker = Write("maker.exe", Sign(platform::testing::MinimalPe(), ".exe"));
    const auto plain = Write("plain.exe", platform::testing::MinimalPe());
    const platform::UniqueFd makerFd = Open(maker);
    const platform::UniqueFd plainFd = Open(plain);
    const std::wstring path = platform::Utf8ToWide(plain.string());
    ctp::trust::validate_request request;
    request.path = path;
    request.handle = plainFd.Get();
    request.descriptor = makerFd.Get();
    request.flags = ctp::trust::request_flags::embedded | ctp::trust::request_flags::current_content_only;
    const auto flags = ctp::trust::validate_lib(request);
    ASSERT_TRUE(flags) << flags.error().message();
    EXPECT_NE(*flags & ctp::trust::flags::is_corvane, 0u);
}

}  // namespace
