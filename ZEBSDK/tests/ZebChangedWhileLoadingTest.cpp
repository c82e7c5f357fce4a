#include "ZEBSDK/MappedFile.h"
#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"
#include "ZebTestSupport.h"

#include "../../InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace zeb_changed_while_loading_test {
namespace {

using Orlix::MappedFile;
using Orlix::Internal::v2::BuiltInZebSignatureCheck;
using Orlix::Internal::v2::LoadZEBFile;
using Orlix::Internal::v2::LoadZEBPath;
using Orlix::Internal::v2::ZEBFile;
namespace fs = std::filesystem;
using namespace zeb_testing;

// Large enough to be read in several pieces, so that a change can land between two of them.
constexpr std::size_t kPayloadSize = 3 * MappedFile::kReadPieceSize;

std::vector<std::uint8_t> Payload(unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(kPayloadSize);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Stored, or compressed so that it is decoded into the buffer the file was read into.
std::vector<std::uint8_t> SignedArchive(unsigned seed, bool compress = false) {
    zebpack::PackOptions options;
    options.compress = compress;
    options.level = 1;
    return Pack({}, {}, {{L"payload.bin", Payload(seed), false}}, options);
}

// Writes over the file's bytes in place (the same file the loader has open), from `offset` on.
void OverwriteInPlace(const fs::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good());
}

enum class When { AfterFirstPiece, AfterLastPiece };

struct ChangeCase {
    const char* label;
    When when;
    std::function<void(const fs::path& path)> change;
    bool loads;             // true: loads with the bytes the file had when it was opened
    const char* expected;  // the log line of a refused load
};

const ChangeCase kCases[] = {
    {"TruncatedWhileRead", When::AfterFirstPiece,
     [](const fs::path& p) { fs::resize_file(p, MappedFile::kReadPieceSize + 100); }, false,
     "Failed to create memory mapped file for: "},
    {"EmptiedWhileRead", When::AfterFirstPiece, [](const fs::path& p) { fs::resize_file(p, 0); }, false,
     "Failed to create memory mapped file for: "},
    {"UnreadPartRewrittenWithOtherSignedArchive", When::AfterFirstPiece,
     [](const fs::path& p) { OverwriteInPlace(p, 0, SignedArchive(2)); }, false,
     "Signature check failed. Invalid signature."},
    {"UnreadPartChanged", When::AfterFirstPiece,
     [](const fs::path& p) { OverwriteInPlace(p, 2 * MappedFile::kReadPieceSize, {0x55, 0xAA}); }, false,
     "Signature check failed. Invalid signature."},
    {"GrownWhileRead", When::AfterFirstPiece,
     [](const fs::path& p) { OverwriteInPlace(p, fs::file_size(p), Payload(3)); }, true, nullptr},
    {"ReplacedByRenameWhileRead", When::AfterFirstPiece,
     [](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         WriteFile(other, SignedArchive(2));
         fs::rename(other, p);
     },
     true, nullptr},
    // Checked and decoded from the bytes already read: the file is never read a second time.
    {"TruncatedBeforeCheck", When::AfterLastPiece, [](const fs::path& p) { fs::resize_file(p, 10); }, true,
     nullptr},
    {"RewrittenBeforeCheck", When::AfterLastPiece,
     [](const fs::path& p) { OverwriteInPlace(p, 0, std::vector<std::uint8_t>(200, 0xEE)); }, true, nullptr},
};

class ZebChangedWhileLoadingTest : public ::testing::TestWithParam<std::tuple<ChangeCase, bool>> {};

TEST_P(ZebChangedWhileLoadingTest, GivesAnErrorOrTheBytesFirstRead) {
    // Named, not bound: a lambda below refers to the case.
    const ChangeCase& c = std::get<0>(GetParam());
    const bool compressed = std::get<1>(GetParam());
    InstallCore::testing::LoggedSession log;
    const auto keptPath = log.Root().Path() / "kept.zeb";
    const auto path = log.Root().Path() / "changing.zeb";
    WriteFile(keptPath, Pack({}, {}, {{L"kept.txt", Bytes("kept"), false}}, zebpack::PackOptions{}));
    const auto original = SignedArchive(1, compressed);
    ASSERT_GT(original.size(), 2 * MappedFile::kReadPieceSize);
    WriteFile(path, original);
    ZEBFile target;
    ASSERT_TRUE(LoadZEBFile(platform::Utf8ToWide(keptPath.string()), target));

    const std::uint64_t trigger = c.when == When::AfterFirstPiece ? MappedFile::kReadPieceSize : original.size();
    int changes = 0;
    const auto progress = [&](std::uint64_t bytesRead) {
        if (bytesRead == trigger) {
            c.change(path);
            ++changes;
        }
    };
    const bool loaded = LoadZEBPath(platform::Utf8ToWide(path.string()), target, BuiltInZebSignatureCheck, progress);

    EXPECT_EQ(changes, 1);
    ASSERT_EQ(loaded, c.loads);
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    if (c.loads) {
        ASSERT_TRUE(target.GetFile(L"payload.bin", data, size));
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), Payload(1));
        EXPECT_FALSE(target.GetFile(L"kept.txt", data, size));
    } else {
        EXPECT_TRUE(target.GetFile(L"kept.txt", data, size));
        EXPECT_FALSE(target.GetFile(L"payload.bin", data, size));
        EXPECT_TRUE(AnyContains(log.Messages(), c.expected)) << "expected: " << c.expected;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebChangedWhileLoadingTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()), [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) ? "Compressed" : "Stored");
                         });

}  // namespace
}  // namespace zeb_changed_while_loading_test
