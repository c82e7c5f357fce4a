/*
 * Checks how the installer decides whether the operating system is supported and which error code
 * it reports. A test sets the machine's facts, fills the settings and runs the check, then
 * compares the result, the code and, where given, a logged line. The rules are tried in a fixed
 * order, 32-bit support, then server support, then the minimum kernel version, and the first that
 * fails sets the code. The parser for kernel versions is tested separately at the end, because its
 * tolerance for odd texts decides between a failed parse and a failed comparison.
 */
#include "QDXInstaller/src/Flows/OSCheck.h"

#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace {

using checks_test::Models;
using InstallCore::testing::LoggedSession;
using platform::ProcessorArchitecture;
using platform::ProductType;
using ::testing::Contains;

// The defaults describe an ordinary 64-bit workstation, so a case only names what differs, and
// constants that give just the first two fields keep version 10.0.19045.
struct Machine {
    ProcessorArchitecture architecture = ProcessorArchitecture::X64;
    ProductType type = ProductType::Workstation;
    std::uint32_t major = 10, minor = 0, build = 19045;
};

using Arrange = std::function<void(InstallCore::SettingManager&)>;

// nullopt leaves a setting undefined instead of writing 0. The values are captured by copy because
// the returned function runs long after this call has ended.
Arrange Ints(std::optional<int> bit32, std::optional<int> server) {
    return [=](InstallCore::SettingManager& s) {
        if (bit32) s.SetInt("Checks.Windows32BitSupport", *bit32);
        if (server) s.SetInt("Checks.WindowsServerSupport", *server);
    };
}

// The lambda copies the pointers and not the texts, so the arguments must outlive it, as string
// literals do. Null leaves that minimum undefined, whereas an empty text defines one that can't be
// parsed.
Arrange Minimum(const wchar_t* x64, const wchar_t* arm = nullptr) {
    return [=](InstallCore::SettingManager& s) {
        if (x64 != nullptr) s.SetString("Checks.MinimumKernelVersion", x64);
        if (arm != nullptr) s.SetString("Checks.MinimumKernelVersionARM", arm);
    };
}

// The codes in `error` are 0 for a pass, 1 for a server, 2 for a minimum that can't be parsed, 3
// for a kernel below the general minimum, 4 for 32-bit Windows and 5 for a kernel below the ARM
// minimum.
struct OSCase {
    const char* name;
    Machine machine;
    Arrange settings;
    bool passes;
    int error;
    const char* message;  // a line that must have been logged, or null
};

class OSCheckTable : public ::testing::TestWithParam<OSCase> {};

TEST_P(OSCheckTable, DecidesWithCode) {
    const OSCase& c = GetParam();
    LoggedSession session;
    checks_test::SetFacts(c.machine.architecture, c.machine.type, c.machine.major, c.machine.minor, c.machine.build);
    Models models;
    c.settings(models.settings);
    Installer::OSCheck check(models.settings);
    // Before the first Check the code is 0, so 0 alone doesn't prove that the system has passed.
    EXPECT_EQ(check.GetError(), 0);
    EXPECT_EQ(check.Check(), c.passes);
    EXPECT_EQ(check.GetError(), c.error);
    if (c.message != nullptr) {
        // Compares whole lines and not their beginnings, which is why the expected kernel version
        // line keeps its trailing blank.
        EXPECT_THAT(session.Messages(), Contains(std::string(c.message)));
    }
}

const Machine kX86{ProcessorArchitecture::X86, ProductType::Workstation};
const Machine kServer{ProcessorArchitecture::X64, ProductType::Server};
const Machine kX86Server{ProcessorArchitecture::X86, ProductType::Server};
const Machine kDomainController{ProcessorArchitecture::X64, ProductType::DomainController};
Machine Kernel(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
               ProcessorArchitecture architecture = ProcessorArchitecture::X64) {
    return Machine{architecture, ProductType::Workstation, major, minor, build};
}
// Leaves the settings empty. A missing support flag then counts as "not supported", while a
// missing minimum skips the kernel comparison.
const auto kNone = [](InstallCore::SettingManager&) {};

// A 32-bit server gets 4 while its 32-bit flag is 0 and 1 once that flag is set, which shows the
// order of the rules. A flag must be a non-zero integer: 7 allows servers, but the text "1" or the
// boolean true doesn't count. Versions compare part by part, so 10.1.0 beats 10.0.17763 despite
// its smaller build. A build of 4294967295 still parses and fails with 3, while 4294967296 exceeds
// 32 bits and gives 2. ARM machines use only their own minimum and ignore the general one, even at
// 99.0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, OSCheckTable,
    ::testing::Values(
        OSCase{"NoSettings32Bit", kX86, kNone, false, 4, "Windows 32-bit is not supported"},
        OSCase{"NoSettingsServer", kServer, kNone, false, 1, "Windows server is not supported"},
        OSCase{"NoSettingsDomainController", kDomainController, kNone, false, 1, nullptr},
        OSCase{"NoSettingsNoKernelTest", Kernel(6, 3, 9600), kNone, true, 0,
               "Minimum kernel version isn't defined. Skip kernel version checking"},
        OSCase{"ThirtyTwoBitServerFlagsZero", kX86Server, Ints(0, 0), false, 4, nullptr},
        OSCase{"ThirtyTwoBitAllowed", kX86, Ints(1, std::nullopt), true, 0, nullptr},
        OSCase{"ThirtyTwoBitAllowedServerNot", kX86Server, Ints(1, 0), false, 1, nullptr},
        OSCase{"ServerAllowed", kServer, Ints(std::nullopt, 7), true, 0, nullptr},
        OSCase{"ThirtyTwoBitFlagAsText",
               kX86, [](auto& s) { s.SetString("Checks.Windows32BitSupport", L"1"); }, false, 4, nullptr},
        OSCase{"ThirtyTwoBitFlagAsBool",
               kX86, [](auto& s) { s.SetBool("Checks.Windows32BitSupport", true); }, false, 4, nullptr},
        OSCase{"KernelEqualsMinimum", Kernel(10, 0, 17763), Minimum(L"10.0.17763"), true, 0,
               "Kernel version obtained. Major: 10, minor: 0, build: 17763 "},
        OSCase{"KernelBelowMinimum", Kernel(10, 0, 17762), Minimum(L"10.0.17763"), false, 3,
               "Minimum kernel version not met: 10.0.17763"},
        OSCase{"NewerMinor", Kernel(10, 1, 0), Minimum(L"10.0.17763"), true, 0, nullptr},
        OSCase{"NewerMajor", Kernel(11, 0, 0), Minimum(L"10.0.17763"), true, 0, nullptr},
        OSCase{"TwoParts", Kernel(10, 0, 19045), Minimum(L"10.0"), false, 2,
               "Failed to parse Checks.MinimumKernelVersion: \"10.0\""},
        OSCase{"FourParts", Kernel(10, 0, 19045), Minimum(L"10.0.17763.1"), false, 2, nullptr},
        OSCase{"EmptyPart", Kernel(10, 0, 19045), Minimum(L"10..17763"), false, 2,
               "Exception thrown while converting supported OSs from string to int: stoul"},
        OSCase{"NoDigits", Kernel(10, 0, 19045), Minimum(L"10.0.x"), false, 2,
               "Exception thrown while converting supported OSs from string to int: stoul"},
        OSCase{"Beyond32Bits", Kernel(10, 0, 19045), Minimum(L"10.0.4294967296"), false, 2, nullptr},
        OSCase{"LargestBuild", Kernel(10, 0, 19045), Minimum(L"10.0.4294967295"), false, 3, nullptr},
        OSCase{"LeadingBlank", Kernel(10, 0, 17763), Minimum(L" 10.0.17763"), true, 0, nullptr},
        OSCase{"TrailingLetters", Kernel(10, 0, 17762), Minimum(L"10.0.17763abc"), false, 3,
               "Minimum kernel version not met: 10.0.17763abc"},
        OSCase{"TrailingLettersMet", Kernel(10, 0, 17763), Minimum(L"10.0.17763abc"), true, 0, nullptr},
        OSCase{"EmptyText", Kernel(10, 0, 19045), Minimum(L""), false, 2, nullptr},
        OSCase{"ArmIgnoresX64Minimum", Kernel(10, 0, 17000, ProcessorArchitecture::Arm64), Minimum(L"99.0.0"), true,
               0, "Minimum kernel version isn't defined. Skip kernel version checking"},
        OSCase{"ArmBelowArmMinimum", Kernel(10, 0, 19045, ProcessorArchitecture::Arm64),
               Minimum(L"10.0.17763", L"10.0.22000"), false, 5, "Minimum kernel version not met: 10.0.22000"},
        OSCase{"ArmMeetsArmMinimum", Kernel(10, 0, 22000, ProcessorArchitecture::Arm64),
               Minimum(L"99.0.0", L"10.0.22000"), true, 0, nullptr},
        OSCase{"X64IgnoresArmMinimum", Kernel(10, 0, 17000), Minimum(nullptr, L"99.0.0"), true, 0, nullptr},
        OSCase{"Arm32NeedsThe32BitFlag", Kernel(10, 0, 22000, ProcessorArchitecture::Arm), kNone, false, 4,
               nullptr},
        OSCase{"Arm32BelowArmMinimum", Kernel(10, 0, 19045, ProcessorArchitecture::Arm),
               [](auto& s) {
                   // Without this flag the 32-bit rule would end the check with 4 before the ARM
                   // minimum is compared.
                   s.SetInt("Checks.Windows32BitSupport", 1);
                   s.SetString("Checks.MinimumKernelVersionARM", L"10.0.22000");
               },
               false, 5, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the settings from INI text instead of setting them with a type. Code 3 shows that the
// section and key became Checks.MinimumKernelVersion, since build 17762 is one below the minimum
// of 17763.
TEST(OSCheck, ShippedPrecheckFileReadsAsIntegersAndTexts) {
    platform::testing::TestMachineRoot root;
    checks_test::SetFacts(ProcessorArchitecture::X64, ProductType::Workstation, 10, 0, 17762);
    Models models;
    std::istringstream file(
        "[Checks]\nWindows32BitSupport=0\nWindowsServerSupport=0\nMinimumKernelVersion=10.0.17763\n"
        "MinimumKernelVersionARM=10.0.22000\n");
    ASSERT_TRUE(models.settings.AddOverlayFromStream(L"precheck.ini", file));
    Installer::OSCheck check(models.settings);
    EXPECT_FALSE(check.Check());
    EXPECT_EQ(check.GetError(), 3);
    // The same check object is used again with other facts, so Check has to read the machine on
    // each call and not once in its constructor.
    checks_test::SetFacts(ProcessorArchitecture::X86, ProductType::Workstation, 10, 0, 19045);
    EXPECT_FALSE(check.Check());
    EXPECT_EQ(check.GetError(), 4);
}

// Runs one check object twice, first on a server and then on a workstation. The code must go from
// 1 back to 0; if it were kept, a passing check would still report the earlier refusal.
TEST(OSCheck, EveryCheckStartsWithoutError) {
    platform::testing::TestMachineRoot root;
    checks_test::SetFacts(ProcessorArchitecture::X64, ProductType::Server, 10, 0, 19045);
    Models models;
    Installer::OSCheck check(models.settings);
    EXPECT_FALSE(check.Check());
    EXPECT_EQ(check.GetError(), 1);
    checks_test::SetFacts(ProcessorArchitecture::X64, ProductType::Workstation, 10, 0, 19045);
    EXPECT_TRUE(check.Check());
    EXPECT_EQ(check.GetError(), 0);
}

// The three numbers are compared only when `parses` is true; in the other rows they are mere
// fillers.
struct ParseCase {
    const char* name;
    const wchar_t* text;
    bool parses;
    std::uint32_t major, minor, build;
};

class KernelVersionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(KernelVersionParse, LikeTheUnsignedLongConversion) {
    platform::testing::TestMachineRoot root;
    Installer::OSCheck::KernelVersion version;
    ASSERT_EQ(Installer::OSCheck::ParseKernelVersion(GetParam().text, version), GetParam().parses);
    // After a failed parse the test makes no demand on what `version` holds, so callers shouldn't
    // use it then.
    if (!GetParam().parses) return;
    EXPECT_EQ(version.major, GetParam().major);
    EXPECT_EQ(version.minor, GetParam().minor);
    EXPECT_EQ(version.build, GetParam().build);
}

// Each part is read like a decimal stoul: leading blanks and a sign are accepted, and reading
// stops at the first character that isn't a digit. "17763abc" gives 17763, and "0x10" gives 0
// because it stops at the x. "-1" wraps to 4294967295, as with a 32-bit unsigned long. A part
// without digits, one beyond 32 bits such as 99999999999, or a text without all three parts fails.
INSTANTIATE_TEST_SUITE_P(Cases, KernelVersionParse,
                         ::testing::Values(ParseCase{"Plain", L"10.0.17763", true, 10, 0, 17763},
                                           ParseCase{"Blanks", L" 10.\t0. 17763", true, 10, 0, 17763},
                                           ParseCase{"PlusSign", L"+10.0.1", true, 10, 0, 1},
                                           ParseCase{"MinusWraps", L"10.0.-1", true, 10, 0, 4294967295u},
                                           ParseCase{"Suffixes", L"10a.0b.17763abc", true, 10, 0, 17763},
                                           ParseCase{"Hex", L"0x10.0.1", true, 0, 0, 1},
                                           ParseCase{"SignOnly", L"10.0.+", false, 0, 0, 0},
                                           ParseCase{"Blank", L"10.0. ", false, 0, 0, 0},
                                           ParseCase{"Overflow", L"99999999999.0.0", false, 0, 0, 0},
                                           ParseCase{"NoDots", L"10", false, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
