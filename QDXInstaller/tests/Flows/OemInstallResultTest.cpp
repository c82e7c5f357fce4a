/*
 * Checks how an install result code is stored for the OEM in the machine hive and what is logged
 * on the way. ReadOemValue reads the raw value back through the registry functions, so type, bytes
 * and registry view are verified apart from the code that wrote them. Failures are produced either
 * by a plain file placed where the registry store belongs or by a registry object that refuses to
 * set values. The last test runs both failures and a success in a row and compares the log line by
 * line.
 */
#include "QDXInstaller/src/Flows/ResultCodes.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <ostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::DWORD;
using platform::LSTATUS;

struct StoredValue {
    DWORD type = 0;
    std::vector<std::uint8_t> data;
};

// Returns nullopt alike for a key that cannot be opened and a value that cannot be read, so an
// empty result alone does not tell which step failed.
std::optional<StoredValue> ReadOemValue(platform::REGSAM view) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, Installer::kOemResultKeyPath, 0,
                               platform::KEY_READ | view, &key) != platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    StoredValue value;
    value.data.resize(16);
    // In and out: it goes in as the buffer's capacity and comes back as the number of bytes
    // stored. Sixteen leaves room to notice a value wider than the 4 bytes of a DWORD; more than
    // 16 bytes makes the query fail and reads as nullopt.
    DWORD size = 16;
    const LSTATUS status =
        platform::RegQueryValueEx(key, Installer::kOemResultValueName, nullptr, &value.type, value.data.data(), &size);
    platform::RegCloseKey(key);
    if (status != platform::ERROR_SUCCESS) return std::nullopt;
    value.data.resize(size);
    return value;
}

class OemInstallResult : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot machine_;
};

struct OemCase {
    std::int32_t code;
    std::vector<std::uint8_t> bytes;
};

// Googletest finds this through argument-dependent lookup and prints the code in failure messages
// instead of a byte dump of the struct.
void PrintTo(const OemCase& row, std::ostream* out) { *out << row.code; }

class OemInstallResultValue : public OemInstallResult, public ::testing::WithParamInterface<OemCase> {};

TEST_P(OemInstallResultValue, IsADwordInThe64BitView) {
    ASSERT_TRUE(Installer::WriteOemInstallResult(GetParam().code));
    const auto stored = ReadOemValue(platform::KEY_WOW64_64KEY);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, platform::REG_DWORD);
    EXPECT_EQ(stored->data, GetParam().bytes);
    EXPECT_FALSE(ReadOemValue(platform::KEY_WOW64_32KEY).has_value()) << "nothing lands in the 32-bit view";
}

// The bytes are the code in little-endian order: 303 is 0x12F and is stored as 2F 01 00 00, 702 is
// 0x2BE and is stored as BE 02 00 00. A negative code keeps its two's complement form, so -1 is
// four FF bytes.
INSTANTIATE_TEST_SUITE_P(Codes, OemInstallResultValue,
                         ::testing::Values(OemCase{-1, {0xFF, 0xFF, 0xFF, 0xFF}}, OemCase{0, {0, 0, 0, 0}},
                                           OemCase{303, {0x2F, 0x01, 0, 0}}, OemCase{702, {0xBE, 0x02, 0, 0}}));

TEST_F(OemInstallResult, TheLastWriteWins) {
    ASSERT_TRUE(Installer::WriteOemInstallResult(605));
    ASSERT_TRUE(Installer::WriteOemInstallResult(1));
    const auto stored = ReadOemValue(platform::KEY_WOW64_64KEY);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(OemInstallResult, FailsWhenTheKeyCannotBeCreated) {
    // A file where the store's folder belongs: the machine hive cannot be opened, even by root.
    const std::filesystem::path storeFolder = platform::MachinePath(platform::MachinePlace::RegistryStore);
    std::filesystem::create_directories(storeFolder.parent_path());
    std::ofstream(storeFolder) << "not a folder";

    EXPECT_FALSE(Installer::WriteOemInstallResult(600));

    // With the file still there, the read below would fail because of the blocked store and would
    // say nothing about the write.
    std::filesystem::remove(storeFolder);
    EXPECT_FALSE(ReadOemValue(platform::KEY_WOW64_64KEY).has_value()) << "nothing was written";
}

// The key opens, the write is refused: the second failure path, and the key is still closed on the way out.
class RefusingWrites : public InstallCore::internal::CRegKeyImpl {
public:
    LSTATUS SetValue(const wchar_t*, DWORD, const void*, DWORD) override { return platform::ERROR_ACCESS_DENIED; }
    LSTATUS Close() override {
        ++closes;
        // Forwarding to the base is what releases the handle; counting alone would leave the key
        // open.
        return CRegKeyImpl::Close();
    }
    int closes = 0;
};

TEST_F(OemInstallResult, FailsWhenTheValueCannotBeWritten) {
    // The test keeps its own reference, so the counter and the closed state can be inspected after
    // the function has returned.
    auto registry = std::make_shared<RefusingWrites>();
    EXPECT_FALSE(Installer::WriteOemInstallResult(600, registry));
    EXPECT_FALSE(ReadOemValue(platform::KEY_WOW64_64KEY).has_value());
    EXPECT_GE(registry->closes, 1);
    DWORD value = 0;
    EXPECT_EQ(registry->QueryDWORDValue(Installer::kOemResultValueName, value), platform::ERROR_INVALID_PARAMETER)
        << "the key was closed when the function returned";
}

// The lines of each road, all at level 6, so a factory log shows them without verbose logging.
TEST(OemInstallResultLog, EachRoadLogsItsLines) {
    InstallCore::testing::LoggedSession log;
    ASSERT_EQ(log.StartResult(), platform::ERROR_SUCCESS);

    // The blocked hive first: nothing of this root has been opened yet.
    const std::filesystem::path storeFolder = platform::MachinePath(platform::MachinePlace::RegistryStore);
    std::filesystem::create_directories(storeFolder.parent_path());
    std::ofstream(storeFolder) << "not a folder";
    EXPECT_FALSE(Installer::WriteOemInstallResult(2));
    std::filesystem::remove(storeFolder);
    ASSERT_TRUE(Installer::WriteOemInstallResult(-1));
    EXPECT_FALSE(Installer::WriteOemInstallResult(600, std::make_shared<RefusingWrites>()));

    std::vector<std::string> lines;
    for (const auto& event : log.Events()) {
        EXPECT_EQ(event.level, 6) << event.message;
        lines.push_back(event.message);
    }
    const std::string written = "Write installation result to OEM registry key: [HKLM\\Software\\Corvane\\QDX\\OEM]"
                                "\"InstallStatus\"=dword:";
    // Two lines for the blocked store, one for the successful write, two for the refused one: each
    // attempt announces its code first and adds a line only when it fails. The 5 at the end is the
    // ERROR_ACCESS_DENIED that RefusingWrites returns.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], written + "2");
    EXPECT_TRUE(lines[1].starts_with("Unable to open OEM registry key: 'HKLM\\Software\\Corvane\\QDX\\OEM'. Error: "))
        << lines[1];
    EXPECT_EQ(lines[2], written + "-1");
    EXPECT_EQ(lines[3], written + "600");
    EXPECT_EQ(lines[4], "Unable to write installation result to OEM registry. Error: 5");
}

}  // namespace
