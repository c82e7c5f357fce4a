#include "XmlUpdater/Substitutions/IniSubstutition.h"
#include "XmlUpdater/Substitutions/ObfuscatedIniSubstutition.h"

#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"

#include "core-tech-mini/Ini/CObfuscatedIniReader.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <fstream>

namespace XMLUpdater::v3 {
namespace {

using testing::CapturedEngineLog;

struct IniCase {
    const char* name;
    bool scrambled;       // INO instead of INI
    std::wstring arguments;  // "$" stands for the machine root
    std::wstring answer;
    int logLevel;  // -1: no log line expected
    std::wstring logLine;
};

class IniSubstitution : public ::testing::TestWithParam<IniCase> {
protected:
    void SetUp() override {
        std::ofstream plain(root_.Path() / "plain.ini");
        // [Main] and [main] hold different versions, so a lookup that ignored case would give a
        // wrong answer. Name and key@x put the argument separators inside a value and a key.
        plain << "; comment\n[Main]\nVersion = 1.2.3\nName=with @ and | inside\n[main]\nVersion=lower\n"
                 "[Other]\nkey@x=at\n";
        plain.close();

        const std::wstring scrambledPath = platform::Utf8ToWide((root_.Path() / "scrambled.ini").string());
        CoreTech_mini::CObfuscatedIniReader writer(true);
        EXPECT_FALSE(writer.Load(scrambledPath));  // not there yet; the reader keeps the path for writing
        // A failed ASSERT here also skips the test body, so no case runs against a half-written
        // file.
        ASSERT_TRUE(writer.WriteString(L"Main", L"Version", L"9.8.7"));
        ASSERT_TRUE(writer.WriteInt(L"Main", L"Count", 42));
        // Written past the reader, so Open stays unscrambled in a file whose other values are
        // scrambled. ScrambledFileRefusesPlainValue needs this mix.
        std::ofstream append(root_.Path() / "scrambled.ini", std::ios::app);
        append << "[Plain]\nOpen=text\n";
    }

    // The search resumes behind the inserted root, so a "$" inside the root itself is not expanded
    // again and the loop ends.
    std::wstring Expand(std::wstring text) const {
        const std::wstring root = platform::Utf8ToWide(root_.Path().string());
        for (std::size_t at = text.find(L'$'); at != std::wstring::npos; at = text.find(L'$', at + root.size())) {
            text.replace(at, 1, root);
        }
        return text;
    }

    platform::testing::TestMachineRoot root_;
};

TEST_P(IniSubstitution, Answers) {
    const IniCase& c = GetParam();
    // Capturing starts before the handler is created, so lines logged during its creation count as
    // well.
    CapturedEngineLog log;
    const auto handler = c.scrambled ? CObfuscatedIniSubstutition::Create() : CIniSubstutition::Create();
    EXPECT_EQ(handler->Substitute(Expand(c.arguments), nullptr), c.answer);
    // A row with a log line tolerates further lines, while -1 demands silence. MissingKey and
    // MissingKeyLogsWholeArgument pass the same argument and check one line each, at levels 3 and
    // 4.
    if (c.logLevel >= 0) {
        EXPECT_TRUE(log.Has(c.logLevel, Expand(c.logLine))) << log.Dump();
    } else {
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    }
}

// The path ends at the "|" and the section at the first "@": "Other@key@x" asks section Other for
// key@x. Failures all answer "!UNKNOWN"; a malformed argument logs at level 1, a missing file,
// section or key at level 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniSubstitution,
    ::testing::Values(
        IniCase{"PlainValue", false, L"$/plain.ini|Main@Version", L"1.2.3", -1, L""},
        IniCase{"BackslashPath", false, L"$\\plain.ini|Main@Version", L"1.2.3", -1, L""},
        IniCase{"ValueKeepsSeparators", false, L"$/plain.ini|Main@Name", L"with @ and | inside", -1, L""},
        IniCase{"SectionIsCaseSensitive", false, L"$/plain.ini|main@Version", L"lower", -1, L""},
        IniCase{"KeyAfterFirstAt", false, L"$/plain.ini|Other@key@x", L"at", -1, L""},
        IniCase{"MissingSection", false, L"$/plain.ini|Nope@Version", L"!UNKNOWN", 3, L"No section found for Nope"},
        IniCase{"MissingKey", false, L"$/plain.ini|Main@version", L"!UNKNOWN", 3, L"Key was not found: version"},
        IniCase{"MissingKeyLogsWholeArgument", false, L"$/plain.ini|Main@version", L"!UNKNOWN", 4,
                L"Unable to read the ini value, key: $/plain.ini|Main@version"},
        IniCase{"MissingFile", false, L"$/none.ini|Main@Version", L"!UNKNOWN", 3,
                L"CObfuscatedIniReader cannot load file: $/none.ini"},
        IniCase{"NoPath", false, L"Main@Version", L"!UNKNOWN", 1, L"Error: No path provided for the ini file"},
        IniCase{"EmptyArgument", false, L"", L"!UNKNOWN", 1, L"Error: No path provided for the ini file"},
        IniCase{"NoSection", false, L"$/plain.ini|Version", L"!UNKNOWN", 1,
                L"Error: No section name provided for the ini key"},
        IniCase{"ScrambledText", true, L"$/scrambled.ini|Main@Version", L"9.8.7", -1, L""},
        IniCase{"ScrambledNumber", true, L"$/scrambled.ini|Main@Count", L"42", -1, L""},
        IniCase{"ScrambledFileRefusesPlainValue", true, L"$/scrambled.ini|Plain@Open", L"!UNKNOWN", 3,
                L"Key was not found: Open"},
        IniCase{"PlainReaderUnscramblesToo", false, L"$/scrambled.ini|Main@Version", L"9.8.7", -1, L""},
        IniCase{"ScrambledHandlerOnPlainFile", true, L"$/plain.ini|Main@Version", L"!UNKNOWN", 3,
                L"Key was not found: Version"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace XMLUpdater::v3
