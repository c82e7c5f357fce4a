/*
 * Runs registry commands as update scripts and then reads the store back through the platform
 * registry calls, comparing status, type and exact bytes. One parameterized suite covers values
 * that must be stored, another covers elements that must fail the run with a given log message.
 * The single tests after them cover hive choice, the default value, 32-bit and 64-bit views,
 * volatile keys and errors coming from the store itself. The last test calls the decimal reader
 * directly, with no engine involved.
 */
#include "XmlUpdater/Commands/RegistryWrite.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/registry/Registry.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

using testing::EngineFixture;
using testing::Script;

// The type and data mean something only when status is ERROR_SUCCESS, so tests that expect a value
// to be absent compare the status alone.
struct StoredValue {
    platform::LSTATUS status = platform::ERROR_FILE_NOT_FOUND;
    platform::DWORD type = 0;
    std::vector<std::uint8_t> data;
};

// Reads in two steps: the first query passes no buffer and learns the type and size, the second
// fills a buffer of that size. The view flag is combined with the access rights, and 0 leaves the
// choice of view to the default. A key that cannot be opened returns early, with no handle to
// close.
StoredValue ReadValue(platform::HKEY hive, const wchar_t* key, const wchar_t* name, platform::REGSAM view = 0) {
    StoredValue value;
    platform::HKEY opened = nullptr;
    value.status = platform::RegOpenKeyEx(hive, key, 0, platform::KEY_READ | view, &opened);
    if (value.status != platform::ERROR_SUCCESS) return value;
    platform::DWORD size = 0;
    value.status = platform::RegQueryValueEx(opened, name, nullptr, &value.type, nullptr, &size);
    value.data.resize(size);
    // A value of zero bytes is complete after the first query, so it keeps its success status and
    // empty data, which the BinEmpty case relies on.
    if (value.status == platform::ERROR_SUCCESS && size > 0) {
        value.status = platform::RegQueryValueEx(opened, name, nullptr, &value.type, value.data.data(), &size);
    }
    platform::RegCloseKey(opened);
    return value;
}

// Strings are stored with their UTF-16 terminator, so L"abc" is expected as 61 00 62 00 63 00 00
// 00, and an empty string still takes two zero bytes.
std::vector<std::uint8_t> Utf16Z(const std::wstring& text) {
    std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

struct WriteCase {
    const char* name;
    std::string attributes;  // of a REGISTRY element under Key="SOFTWARE\Test"
    platform::DWORD type;
    std::vector<std::uint8_t> data;
};

class RegistryWrite : public ::testing::Test, public EngineFixture {};
class RegistryWriteValue : public RegistryWrite, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RegistryWriteValue, StoresTypeAndBytes) {
    // Set for every case, though only StringExpanded refers to it, through [v] in its Value.
    engine.SetVariable(L"v", L"from variable");
    ASSERT_EQ(RunScript(Script("<REGISTRY Key=\"SOFTWARE\\Test\" Name=\"n\" " + GetParam().attributes + "/>")),
              kUpdateSucceeded);
    const StoredValue value = ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", L"n");
    ASSERT_EQ(value.status, platform::ERROR_SUCCESS);
    EXPECT_EQ(value.type, GetParam().type);
    EXPECT_EQ(value.data, GetParam().data);
}

// Numbers are stored little-endian: 300 is 0x012C, so its bytes are 2C 01 00 00, and 4294967296 is
// 2 to the power 32, which sets the fifth byte of a QWORD. Reading stops at the first character
// that is not a digit, so 12abc gives 12, and -1 wraps to all bits set at either width. With an
// odd number of hex digits the last one becomes the high half of its byte, so 0a1B2 ends in 0x20.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryWriteValue,
    ::testing::Values(
        WriteCase{"String", "Type=\"STR\" Value=\"abc\"", platform::REG_SZ, Utf16Z(L"abc")},
        WriteCase{"StringExpanded", "Type=\"STR\" Value=\"[v]\"", platform::REG_SZ, Utf16Z(L"from variable")},
        WriteCase{"EmptyString", "Type=\"STR\" Value=\"\"", platform::REG_SZ, Utf16Z(L"")},
        WriteCase{"Num", "Type=\"NUM\" Value=\"300\"", platform::REG_DWORD, {0x2C, 0x01, 0, 0}},
        WriteCase{"DwordTrailingLetters", "Type=\"DWORD\" Value=\"12abc\"", platform::REG_DWORD, {12, 0, 0, 0}},
        WriteCase{"DwordMinusOneWraps", "Type=\"DWORD\" Value=\"-1\"", platform::REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        WriteCase{"DwordLeadingSpaceAndPlus", "Type=\"DWORD\" Value=\" +7\"", platform::REG_DWORD, {7, 0, 0, 0}},
        WriteCase{"DwordLargest", "Type=\"DWORD\" Value=\"4294967295\"", platform::REG_DWORD,
                  {0xFF, 0xFF, 0xFF, 0xFF}},
        WriteCase{"Qword", "Type=\"QWORD\" Value=\"4294967296\"", platform::REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}},
        WriteCase{"QwordMinusOne", "Type=\"QWORD\" Value=\"-1\"", platform::REG_QWORD,
                  std::vector<std::uint8_t>(8, 0xFF)},
        WriteCase{"BinOddLength", "Type=\"BIN\" Value=\"0a1B2\"", platform::REG_BINARY, {0x0A, 0x1B, 0x20}},
        WriteCase{"BinEmpty", "Type=\"BIN\" Value=\"\"", platform::REG_BINARY, {}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::string element;
    const wchar_t* logged;
};

class RegistryWriteFailure : public RegistryWrite, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RegistryWriteFailure, FailsTheRunWithItsMessage) {
    EXPECT_EQ(RunScript(Script(GetParam().element)), kUpdateScriptFailed);
    EXPECT_TRUE(logger->Contains(GetParam().logged)) << GetParam().name;
}

// Type names are case-sensitive, so dword is unknown. The value 4294967296 is one more than a
// DWORD can hold, and abc has no leading digit to read, unlike 12abc in the cases that succeed.
// The message for a missing attribute says REGISTRY even when the element is SETREG64 or
// SET_REGISTRY.
INSTANTIATE_TEST_SUITE_P(
    Failures, RegistryWriteFailure,
    ::testing::Values(
        FailureCase{"LowerCaseType", "<REGISTRY Key=\"K\" Type=\"dword\" Value=\"1\"/>",
                    L"Unknown registry key type: dword"},
        FailureCase{"DwordTooLarge", "<REGISTRY Key=\"K\" Type=\"DWORD\" Value=\"4294967296\"/>",
                    L"Unable to convert 4294967296 to an integer type"},
        FailureCase{"DwordNoDigits", "<REGISTRY Key=\"K\" Type=\"DWORD\" Value=\"abc\"/>",
                    L"Unable to convert abc to an integer type"},
        FailureCase{"BinBadDigit", "<REGISTRY Key=\"K\" Type=\"BIN\" Value=\"0g\"/>", L"Unable to convert 0g to hex"},
        FailureCase{"MissingValue", "<SETREG64 Key=\"K\" Type=\"STR\"/>",
                    L"Unable to read Key or Type or Value attribute of REGISTRY command"},
        FailureCase{"MissingKey", "<SET_REGISTRY Type=\"STR\" Value=\"v\"/>",
                    L"Unable to read Key or Type or Value attribute of REGISTRY command"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Both the attribute name and its value must match in case. A capital Hive or a lower-case
// hkey_current_user is not an error: the run succeeds and the value lands in HKEY_LOCAL_MACHINE,
// which is why the test looks in both hives.
TEST_F(RegistryWrite, HiveAttributeIsLowerCaseAndExact) {
    ASSERT_EQ(RunScript(Script("<REGISTRY hive=\"HKEY_CURRENT_USER\" Key=\"Software\\T\" Name=\"cu\" Type=\"STR\" "
                         "Value=\"1\"/>"
                         "<REGISTRY Hive=\"HKEY_CURRENT_USER\" Key=\"Software\\T\" Name=\"capital\" Type=\"STR\" "
                         "Value=\"1\"/>"
                         "<REGISTRY hive=\"hkey_current_user\" Key=\"Software\\T\" Name=\"lower\" Type=\"STR\" "
                         "Value=\"1\"/>")),
              kUpdateSucceeded);
    EXPECT_EQ(ReadValue(platform::HKEY_CURRENT_USER, L"Software\\T", L"cu").status, platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadValue(platform::HKEY_LOCAL_MACHINE, L"Software\\T", L"capital").status, platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadValue(platform::HKEY_LOCAL_MACHINE, L"Software\\T", L"lower").status, platform::ERROR_SUCCESS);
    EXPECT_NE(ReadValue(platform::HKEY_CURRENT_USER, L"Software\\T", L"capital").status, platform::ERROR_SUCCESS);
}

TEST_F(RegistryWrite, AbsentNameWritesTheDefaultValue) {
    ASSERT_EQ(RunScript(Script("<REGISTRY Key=\"SOFTWARE\\D\" Type=\"STR\" Value=\"d\"/>")), kUpdateSucceeded);
    EXPECT_EQ(ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\D", L"").data, Utf16Z(L"d"));
}

// Both commands use the same key and value name, so reading back two different strings shows that
// the views are stored apart.
TEST_F(RegistryWrite, ViewsFollowTheCommand) {
    ASSERT_EQ(RunScript(Script("<SETREG32 Key=\"SOFTWARE\\V\" Name=\"n\" Type=\"STR\" Value=\"32\"/>"
                         "<SETREG64 Key=\"SOFTWARE\\V\" Name=\"n\" Type=\"STR\" Value=\"64\"/>")),
              kUpdateSucceeded);
    EXPECT_EQ(ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", L"n", platform::KEY_WOW64_32KEY).data,
              Utf16Z(L"32"));
    // The 32-bit view is also reachable by its explicit WOW6432Node path without a view flag,
    // which shows where SETREG32 really wrote.
    EXPECT_EQ(ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\V", L"n").data, Utf16Z(L"32"));
    EXPECT_EQ(ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\V", L"n", platform::KEY_WOW64_64KEY).data,
              Utf16Z(L"64"));
}

TEST_F(RegistryWrite, VolatileOnlyForExactTrueOrOne) {
    ASSERT_EQ(RunScript(Script("<REGISTRY Key=\"SOFTWARE\\Vol\" Type=\"STR\" Value=\"v\" Volatile=\"TRUE\"/>"
                         "<REGISTRY Key=\"SOFTWARE\\Vol1\" Type=\"STR\" Value=\"v\" Volatile=\"1\"/>"
                         "<REGISTRY Key=\"SOFTWARE\\Kept\" Type=\"STR\" Value=\"v\" Volatile=\"true\"/>")),
              kUpdateSucceeded);
    // Volatile keys can be read like others until a restart, so the three keys differ only after
    // this call.
    platform::registry_testing::SimulateRestart();
    EXPECT_NE(ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vol", L"").status, platform::ERROR_SUCCESS);
    EXPECT_NE(ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vol1", L"").status, platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", L"").status, platform::ERROR_SUCCESS);
}

TEST_F(RegistryWrite, CreateFailureNamesErrorAndKey) {
    // A volatile key cannot hold a non-volatile child, so the second create fails in the store.
    ASSERT_EQ(RunScript(Script("<REGISTRY Key=\"SOFTWARE\\Vol\" Type=\"STR\" Value=\"v\" Volatile=\"TRUE\"/>")),
              kUpdateSucceeded);
    EXPECT_EQ(RunScript(Script("<REGISTRY Key=\"SOFTWARE\\Vol\\Child\" Type=\"STR\" Value=\"v\"/>")),
              kUpdateScriptFailed);
    // 1021 is the Windows error ERROR_CHILD_MUST_BE_VOLATILE; the log must carry the number as
    // well as the full key path.
    EXPECT_TRUE(logger->Contains(L"Error (1021) creating registry key: SOFTWARE\\Vol\\Child"));
}

// The machine hive's disk fills (its folder is a small file system of its own, which only root may mount): the
// write that does not fit names the full disk, which the installation's failure then carries.
TEST_F(RegistryWrite, AWriteOnAFullDiskNamesTheFullDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // The folder has to exist before something can be mounted on it, and the mount has to come
    // before the first write so that the hive's data lands on the small disk.
    const std::filesystem::path folder = root.Path() / "var/lib/qdx-registry";
    std::filesystem::create_directories(folder);
    platform::testing::SmallFileSystem disk(folder, "size=1m,mode=0755");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.Error());
    // Written while there is still room, so the key already exists and the later failure comes
    // from setting a value and not from creating the key.
    ASSERT_EQ(RunScript(Script("<REGISTRY Key=\"SOFTWARE\\Full\" Name=\"small\" Type=\"STR\" Value=\"s\"/>")),
              kUpdateSucceeded);
    ASSERT_TRUE(platform::testing::SmallFileSystem::FillBytes(folder / "filler"));

    // Bigger than what the filled disk has left in its last page.
    const std::string bytes(64 * 1024, 'a');
    EXPECT_EQ(RunScript(Script("<REGISTRY Key=\"SOFTWARE\\Full\" Name=\"big\" Type=\"BIN\" Value=\"" + bytes + "\"/>")),
              kUpdateScriptFailed);
    // 112 is the Windows error ERROR_DISK_FULL. The check after it makes sure that the failed
    // write left the earlier value readable.
    EXPECT_TRUE(logger->Contains(L"Error (112) setting value (big) under registry key: SOFTWARE\\Full"));
    EXPECT_EQ(ReadValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Full", L"small").status, platform::ERROR_SUCCESS);
}

// Leading tabs and spaces are skipped and reading ends at the first other character. A minus sign
// negates within the width: 4294967295 fits in 32 bits, and 2 to the power 32 minus it is 1. The
// largest 64-bit number is accepted and the next one gives no value, as do an empty text and a
// sign without digits, so none of these can be confused with a real 0.
TEST(RegistryConversions, DecimalReadingAtWidth) {
    EXPECT_EQ(ReadUnsignedDecimal(L"\t 42x", 32), std::optional<std::uint64_t>(42));
    EXPECT_EQ(ReadUnsignedDecimal(L"-4294967295", 32), std::optional<std::uint64_t>(1));
    EXPECT_EQ(ReadUnsignedDecimal(L"18446744073709551615", 64), std::optional<std::uint64_t>(UINT64_MAX));
    EXPECT_FALSE(ReadUnsignedDecimal(L"18446744073709551616", 64).has_value());
    EXPECT_FALSE(ReadUnsignedDecimal(L"", 32).has_value());
    EXPECT_FALSE(ReadUnsignedDecimal(L"-", 32).has_value());
}

}  // namespace
}  // namespace XMLUpdater::v3
