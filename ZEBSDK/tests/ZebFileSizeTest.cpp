#include "ZEBSDK/MappedFile.h"
#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"
#include "ZebTestSupport.h"

#include "../../InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Orlix::MappedFile;
using Orlix::Internal::v2::LoadZEBFile;
using Orlix::Internal::v2::ZEBFile;
namespace fmt = Orlix::Internal::v2::zeb_format;
using namespace zeb_testing;

// Bytes this thread has read through read-like calls so far (the kernel's count, any file).
std::uint64_t BytesReadByThisThread() {
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") return value;
    }
    ADD_FAILURE() << "no read count for this thread";
    return 0;
}

zebpack::PackOptions Stored() {
    zebpack::PackOptions options;
    options.compress = false;
    return options;
}

// An archive's first bytes (magic and version 4), then a hole up to `size`: costs no disk and no time to make.
std::filesystem::path SparseArchive(const std::filesystem::path& folder, std::uint64_t size) {
    auto head = Pack({}, {}, {{L"a.txt", Bytes("a"), false}}, Stored());
    head.resize(fmt::kCommonHeaderEnd);
    const auto path = folder / "huge.zeb";
    WriteFile(path, head);
    std::filesystem::resize_file(path, size);
    return path;
}

// Well above what the refused opens below may read; far below the size of the file.
constexpr std::uint64_t kReadAllowance = 1024 * 1024;

TEST(ZebFileSizeTest, MappedFileRefusesAFileAboveTheLimitBeforeReadingIt) {
    platform::testing::TestMachineRoot root;
    const auto path = SparseArchive(root.Path(), fmt::kMaxArchiveFileSize + 1);

    MappedFile file;
    int error = 0;
    const std::uint64_t readBefore = BytesReadByThisThread();
    EXPECT_FALSE(file.Open(path, error));
    const std::uint64_t readAfter = BytesReadByThisThread();

    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(file.Data(), nullptr);
    EXPECT_EQ(file.Size(), 0u);
    EXPECT_LT(readAfter - readBefore, kReadAllowance);
}

TEST(ZebFileSizeTest, LoaderRefusesAFileAboveTheLimitAndKeepsItsTarget) {
    InstallCore::testing::LoggedSession log;
    const auto path = SparseArchive(log.Root().Path(), fmt::kMaxArchiveFileSize + 1);
    WriteFile(log.Root().Path() / "small.zeb", Pack({}, {}, {{L"kept.txt", Bytes("kept"), false}}, Stored()));
    ZEBFile target;
    ASSERT_TRUE(LoadZEBFile(platform::Utf8ToWide((log.Root().Path() / "small.zeb").string()), target));

    const std::uint64_t readBefore = BytesReadByThisThread();
    EXPECT_FALSE(LoadZEBFile(platform::Utf8ToWide(path.string()), target));
    const std::uint64_t readAfter = BytesReadByThisThread();

    EXPECT_LT(readAfter - readBefore, kReadAllowance);
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    EXPECT_TRUE(target.GetFile(L"kept.txt", data, size));
    EXPECT_EQ(size, 4u);
    const auto messages = log.Messages();
    EXPECT_TRUE(AnyContains(messages, "ZEB file is larger than " + std::to_string(fmt::kMaxArchiveFileSize) +
                                          " bytes: " + path.string()));
}

}  // namespace
