/*
 * Checks which registry value each of six substitution handlers finds, how it turns the value into
 * text and what it logs on failure. A fixture first fills several hives, giving the same key
 * different contents in the 32-bit and 64-bit views, some plain and some scrambled. Each table row
 * then builds one handler, runs one argument through it, and compares the answer and the log. A
 * last test checks the prefix-to-hive mapping directly.
 */
#include "XmlUpdater/Substitutions/ObfuscatedReg64Substitution.h"
#include "XmlUpdater/Substitutions/ObfuscatedRegSubstitution.h"
#include "XmlUpdater/Substitutions/ObfuscatedRegistrySubstitution.h"
#include "XmlUpdater/Substitutions/Reg64Substitution.h"
#include "XmlUpdater/Substitutions/RegSubstitution.h"
#include "XmlUpdater/Substitutions/RegistrySubstitution.h"

#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"

#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

using namespace platform;
using testing::CapturedEngineLog;

// Creates the key if needed and stores the bytes exactly as given, so string data must bring its
// own terminator. A view of 0 leaves the choice of registry view to the system. The function
// returns void because ASSERT_EQ needs that; if the key cannot be created, it leaves before
// touching the handle.
void WriteValue(HKEY hive, const wchar_t* path, REGSAM view, const wchar_t* name, DWORD type,
                const std::vector<std::uint8_t>& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(hive, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE | view, nullptr, &key,
                             nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Appends a two-byte UTF-16 terminator, which counts towards the stored size: 510 characters give
// (510 + 1) * 2 = 1022 bytes.
std::vector<std::uint8_t> Text(const std::wstring& text) {
    std::vector<std::uint8_t> bytes = WideToUtf16LeBytes(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Lowest byte first: Little(0x12C, 4) gives 2C 01 00 00. count must not exceed 8, since shifting a
// 64-bit value by 64 or more is undefined.
std::vector<std::uint8_t> Little(std::uint64_t value, std::size_t count) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return bytes;
}

void WriteScrambled(const wchar_t* path, REGSAM view, const std::function<void(CoreTech_mini::CRegKey&)>& write) {
    CoreTech_mini::CObfuscatedRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE | view),
              ERROR_SUCCESS);
    write(key);
}

// The same key holds different values in the two registry views, so every answer shows which view was read.
class RegistryFixture {
public:
    // root_ is a member and therefore stands before this body runs, so all the writes below happen
    // with the test root in place.
    RegistryFixture() {
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"V", REG_SZ, Text(L"thirty-two"));
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_64KEY, L"V", REG_SZ, Text(L"sixty-four"));
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"a@b", REG_SZ, Text(L"at in name"));
        // 0x12C is 300, the text the Dword row expects.
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"Dword", REG_DWORD, Little(0x12C, 4));
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"Qword", REG_QWORD,
                   Little(0x1122334455667788ULL, 8));
        // A binary value is answered by its first byte in decimal, so 0xAB gives 171 and the
        // second byte is ignored.
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"Binary", REG_BINARY, {0xAB, 0x01});
        // Neither expanded nor read as text: the answer is the code of the first character, "%",
        // which is 37.
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"Expand", REG_EXPAND_SZ, Text(L"%TEMP%"));
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"Empty", REG_BINARY, {});
        // The explicit length keeps the NUL and the text behind it; without it the string would
        // end at "ab" and the row would prove nothing.
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"Nul", REG_SZ,
                   Text(std::wstring(L"ab\0cd", 5)));
        // This value and the next straddle the size limit for text: 1022 bytes are read, 1024 fail
        // with Windows error 234, more data available.
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"Fits", REG_SZ,
                   Text(std::wstring(510, L'f')));  // 1022 bytes with the NUL
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\X", KEY_WOW64_32KEY, L"TooLong", REG_SZ,
                   Text(std::wstring(511, L't')));  // 1024 bytes with the NUL
        WriteValue(HKEY_CURRENT_USER, L"Software\\X", 0, L"V", REG_SZ, Text(L"user"));
        WriteValue(HKEY_USERS, L"S-1-5-18\\X", 0, L"V", REG_SZ, Text(L"users"));
        // HKEY_CLASSES_ROOT shows the machine's SOFTWARE\Classes branch, so the row with the HKCR
        // prefix finds this value.
        WriteValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\X", 0, L"V", REG_SZ, Text(L"classes"));

        // V is scrambled in both views with different texts, while D exists in the 32-bit view
        // alone, which is the one the Rgo row reads.
        WriteScrambled(L"SOFTWARE\\S", KEY_WOW64_32KEY, [](CoreTech_mini::CRegKey& key) {
            EXPECT_EQ(key.SetStringValue(L"V", L"secret thirty-two"), ERROR_SUCCESS);
            EXPECT_EQ(key.SetDWORDValue(L"D", 300), ERROR_SUCCESS);
        });
        WriteScrambled(L"SOFTWARE\\S", KEY_WOW64_64KEY, [](CoreTech_mini::CRegKey& key) {
            EXPECT_EQ(key.SetStringValue(L"V", L"secret sixty-four"), ERROR_SUCCESS);
        });
    }

private:
    platform::testing::TestMachineRoot root_;
};

// Three plain handlers and their three scrambled counterparts. In each group one reads the 32-bit
// view, one the 64-bit view and one the process's own view, which the rows expect to be the 64-bit
// one.
enum class Handler { Reg, Reg64, Registry, Rgo, Rgo64, ORegistry };

std::unique_ptr<ISubstitution> Make(Handler handler) {
    // Without a default label, a compiler can warn when a new enumerator has no case here. The
    // null return is reached just for a value outside the enumeration.
    switch (handler) {
        case Handler::Reg: return CRegSubstitution::Create();
        case Handler::Reg64: return CReg64Substitution::Create();
        case Handler::Registry: return CRegistrySubstitution::Create();
        case Handler::Rgo: return CObfuscatedRegSubstitution::Create();
        case Handler::Rgo64: return CObfuscatedReg64Substitution::Create();
        case Handler::ORegistry: return CObfuscatedRegistrySubstitution::Create();
    }
    return nullptr;
}

struct RegCase {
    const char* name;
    Handler handler;
    std::wstring arguments;
    std::wstring answer;
    int logLevel;  // -1: no log line expected
    // Null in rows that expect no log line, so it may be used only after logLevel has been
    // checked.
    const wchar_t* logLine;
};

class RegSubstitution : public ::testing::TestWithParam<RegCase> {};

TEST_P(RegSubstitution, Answers) {
    const RegCase& c = GetParam();
    // The registry is filled before capturing starts, so anything logged by the setup cannot upset
    // the rows that demand an empty log.
    RegistryFixture registry;
    CapturedEngineLog log;
    EXPECT_EQ(Make(c.handler)->Substitute(c.arguments, nullptr), c.answer);
    if (c.logLevel >= 0) {
        EXPECT_TRUE(log.Has(c.logLevel, c.logLine)) << log.Dump();
    } else {
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    }
}

// The numbers ending the log lines are Windows error codes: 2 for not found, 13 for invalid data,
// 234 for more data. The value name begins after the first "@", so "X@a@b" asks for "a@b". An
// empty value name turns the request into a test for the key itself, answered with empty text. Key
// names ignore case, which is why "hkcu|Software\X@V" still finds SOFTWARE\X on the machine.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegSubstitution,
    ::testing::Values(
        RegCase{"RegReads32BitView", Handler::Reg, L"SOFTWARE\\X@V", L"thirty-two", -1, nullptr},
        RegCase{"HklmPrefixFallsToDefault", Handler::Reg, L"HKLM|SOFTWARE\\X@V", L"thirty-two", -1, nullptr},
        RegCase{"UnknownPrefixIsDropped", Handler::Reg, L"whatever|SOFTWARE\\X@V", L"thirty-two", -1, nullptr},
        RegCase{"Reg64Reads64BitView", Handler::Reg64, L"SOFTWARE\\X@V", L"sixty-four", -1, nullptr},
        RegCase{"RegistryReadsOwnView", Handler::Registry, L"SOFTWARE\\X@V", L"sixty-four", -1, nullptr},
        RegCase{"CurrentUser", Handler::Registry, L"HKCU|Software\\X@V", L"user", -1, nullptr},
        RegCase{"Users", Handler::Registry, L"HKU|S-1-5-18\\X@V", L"users", -1, nullptr},
        RegCase{"ClassesRoot", Handler::Registry, L"HKCR|X@V", L"classes", -1, nullptr},
        // Prefixes are upper case only: "hkcu" is no prefix and the key is looked for on the machine.
        RegCase{"LowerCasePrefixFallsToMachine", Handler::Registry, L"hkcu|Software\\X@V", L"sixty-four", -1, nullptr},
        RegCase{"EmptyValueNameAsksForTheKey", Handler::Reg, L"SOFTWARE\\X@", L"", 4, L"registry key exists"},
        RegCase{"MissingKey", Handler::Reg, L"SOFTWARE\\Missing@", L"!UNKNOWN", 3,
                L"Failed to open key SOFTWARE\\Missing@: 2"},
        RegCase{"NoDelimiter", Handler::Reg, L"SOFTWARE\\X", L"!UNKNOWN", 1, L"Delimiter character not found"},
        RegCase{"ValueNameMayHoldAt", Handler::Reg, L"SOFTWARE\\X@a@b", L"at in name", -1, nullptr},
        RegCase{"MissingValue", Handler::Reg, L"SOFTWARE\\X@Nope", L"!UNKNOWN", 3,
                L"Failed to query key SOFTWARE\\X@Nope: 2"},
        RegCase{"DwordIsItsNumber", Handler::Reg, L"SOFTWARE\\X@Dword", L"300", -1, nullptr},
        RegCase{"QwordIsItsNumber", Handler::Reg, L"SOFTWARE\\X@Qword", L"1234605616436508552", -1, nullptr},
        RegCase{"BinaryIsItsFirstByte", Handler::Reg, L"SOFTWARE\\X@Binary", L"171", -1, nullptr},
        RegCase{"ExpandStringIsItsFirstByte", Handler::Reg, L"SOFTWARE\\X@Expand", L"37", -1, nullptr},
        RegCase{"EmptyBinaryIsZero", Handler::Reg, L"SOFTWARE\\X@Empty", L"0", -1, nullptr},
        RegCase{"TextStopsAtNul", Handler::Reg, L"SOFTWARE\\X@Nul", L"ab", -1, nullptr},
        RegCase{"TextOf1022BytesFits", Handler::Reg, L"SOFTWARE\\X@Fits", std::wstring(510, L'f'), -1, nullptr},
        RegCase{"TextOf1024BytesDoesNot", Handler::Reg, L"SOFTWARE\\X@TooLong", L"!UNKNOWN", 3,
                L"Failed to query key SOFTWARE\\X@TooLong: 234"},
        RegCase{"RgoReads32BitView", Handler::Rgo, L"SOFTWARE\\S@V", L"secret thirty-two", -1, nullptr},
        RegCase{"Rgo64Reads64BitView", Handler::Rgo64, L"SOFTWARE\\S@V", L"secret sixty-four", -1, nullptr},
        RegCase{"ORegistryReadsOwnView", Handler::ORegistry, L"SOFTWARE\\S@V", L"secret sixty-four", -1, nullptr},
        RegCase{"ScrambledDwordIsItsNumber", Handler::Rgo, L"SOFTWARE\\S@D", L"300", -1, nullptr},
        RegCase{"ScrambledHandlerRefusesPlainValue", Handler::Rgo, L"SOFTWARE\\X@V", L"!UNKNOWN", 3,
                L"Failed to query key SOFTWARE\\X@V: 13"},
        RegCase{"ScrambledMissingKey", Handler::Rgo64, L"HKCU|Software\\S@V", L"!UNKNOWN", 3,
                L"Failed to open key Software\\S@V: 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// HKLM and the empty prefix give the same hive, which is also where unknown prefixes end up. HKCC
// is checked here because no row of the table reads through it.
TEST(RegSubstitutionHives, PrefixTable) {
    EXPECT_EQ(CRegSubstitutionImpl::HiveFromPrefix(L"HKCU"), HKEY_CURRENT_USER);
    EXPECT_EQ(CRegSubstitutionImpl::HiveFromPrefix(L"HKCR"), HKEY_CLASSES_ROOT);
    EXPECT_EQ(CRegSubstitutionImpl::HiveFromPrefix(L"HKCC"), HKEY_CURRENT_CONFIG);
    EXPECT_EQ(CRegSubstitutionImpl::HiveFromPrefix(L"HKU"), HKEY_USERS);
    EXPECT_EQ(CRegSubstitutionImpl::HiveFromPrefix(L"HKLM"), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(CRegSubstitutionImpl::HiveFromPrefix(L""), HKEY_LOCAL_MACHINE);
}

}  // namespace
}  // namespace XMLUpdater::v3
