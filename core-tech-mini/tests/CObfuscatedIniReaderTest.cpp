#include "core-tech-mini/Ini/CObfuscatedIniReader.h"
#include "core-tech-mini/Ini/IniFileWriter.h"

#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace CoreTech_mini {
namespace {

struct IniCase {
    const char* name;
    std::string content;
    std::wstring dottedName;
    std::optional<std::wstring> expected;  // nullopt: not found
};

// Header "_pw" and value "pw" for the text "hello" under the default INI key.
const std::string kHelloPair =
    "_pw=43565247010000000500000001000000010000009ede0e5b23b87ef0823f57c4dc03cf7f00\n"
    "pw=fbc21625fd00\n";

class IniCaseTest : public ::testing::TestWithParam<IniCase> {
protected:
    platform::testing::TestMachineRoot root_;
};

TEST_P(IniCaseTest, LooksUpAsExpected) {
    const IniCase& c = GetParam();
    const auto path = root_.Path() / "case.ini";
    std::ofstream(path, std::ios::binary) << c.content;
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path.wstring()));
    std::wstring value;
    const bool found = reader.GetStringByName(c.dottedName, value);
    EXPECT_EQ(found, c.expected.has_value());
    if (found && c.expected) {
        EXPECT_EQ(value, *c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniCaseTest,
    ::testing::Values(
        IniCase{"KeyBeforeSection", "k=v\n[s]\n", L".k", L"v"},
        IniCase{"FirstDuplicateWins", "[s]\nk=1\nk=2\n", L"s.k", L"1"},
        IniCase{"TrimmedSectionName", "[  s  ]\nk=v\n", L"s.k", L"v"},
        IniCase{"EmptyBracketsKeepSection", "[s]\n[]\nk=v\n", L"s.k", L"v"},
        IniCase{"OpenBracketKeyLine", "[s]\n[x=v\n", L"s.[x", L"v"},
        IniCase{"ValueKeepsLaterEquals", "[s]\na = b=c\n", L"s.a", L"b=c"},
        IniCase{"CommentIgnored", "[s]\n;k=v\n", L"s.;k", std::nullopt},
        IniCase{"LineWithoutEquals", "[s]\njunk\n", L"s.junk", std::nullopt},
        IniCase{"CrLfAndBlanks", "[s]\r\n  k  =  v  \r\n", L"s.k", L"v"},
        IniCase{"KeyWithDot", "[s]\na.b=v\n", L"s.a.b", L"v"},
        IniCase{"CaseSensitiveKeys", "[s]\nK=v\n", L"s.k", std::nullopt},
        IniCase{"NoDotMeansEmptyNames", "=v\n", L"nodot", L"v"},
        IniCase{"Utf8Text", "[s]\nk=Grüße\n", L"s.k", L"Grüße"},
        IniCase{"ScrambledPairIsUnscrambled", "[s]\n" + kHelloPair, L"s.pw", L"hello"},
        IniCase{"HeaderOf73CharsIsPlain",
                "[s]\n_pw=4356524701000000050000000100000001000000" + std::string(33, '0') + "\n", L"s._pw",
                L"4356524701000000050000000100000001000000" + std::wstring(33, L'0')},
        IniCase{"DamagedPairStaysHex", "[s]\n_pw=43565247010000000500000001000000010000009ede0e5b23b87ef0823f57c4dc03cf7f00\n"
                                       "pw=fbc21625fe00\n",
                L"s.pw", L"fbc21625fe00"},
        IniCase{"DottedSectionKeepsHex", "[a.b]\n" + kHelloPair, L"a.b.pw", std::nullopt},
        IniCase{"LongLineIsOneLine", "[s]\nk=" + std::string(1500, 'x') + "\n", L"s.k",
                std::wstring(1500, L'x')}),
    [](const ::testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

class CObfuscatedIniReaderTest : public ::testing::Test {
protected:
    std::wstring Write(const char* name, const std::string& content) {
        const auto path = root_.Path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.wstring();
    }
    platform::testing::TestMachineRoot root_;
};

TEST_F(CObfuscatedIniReaderTest, StrictModeHidesPlainValues) {
    CObfuscatedIniReader reader(true);
    ASSERT_TRUE(reader.Load(Write("a.ini", "[s]\nplain=1\n" + kHelloPair)));
    std::wstring value;
    EXPECT_FALSE(reader.GetString(L"s", L"plain", value));
    EXPECT_TRUE(reader.GetString(L"s", L"pw", value));
    EXPECT_EQ(value, L"hello");
    std::unordered_map<std::wstring, std::wstring> section;
    EXPECT_TRUE(reader.GetSection(L"s", section));
    EXPECT_EQ(section.at(L"plain"), L"1");
    EXPECT_FALSE(reader.GetSection(L"missing", section));
}

TEST_F(CObfuscatedIniReaderTest, IntegersFollowLeadingDigits) {
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(Write("a.ini", "[s]\na=12abc\nb=  -7\nc=x\n")));
    std::int32_t value = 99;
    EXPECT_TRUE(reader.GetInt(L"s", L"a", value));
    EXPECT_EQ(value, 12);
    EXPECT_TRUE(reader.GetInt(L"s", L"b", value));
    EXPECT_EQ(value, -7);
    EXPECT_TRUE(reader.GetInt(L"s", L"c", value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(reader.GetInt(L"s", L"d", value));
}

TEST_F(CObfuscatedIniReaderTest, SecondLoadStartsOutsideAnySection) {
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(Write("a.ini", "[first]\nk=1\n")));
    ASSERT_TRUE(reader.Load(Write("b.ini", "k=2\n[second]\n")));
    std::wstring value;
    EXPECT_TRUE(reader.GetString(L"", L"k", value));
    EXPECT_EQ(value, L"2");
    EXPECT_FALSE(reader.GetString(L"first", L"k", value));
    EXPECT_EQ(reader.EntryCount(), 1u);
    EXPECT_EQ(reader.SectionCount(), 1u);
}

TEST_F(CObfuscatedIniReaderTest, MissingFileKeepsPathForWrites) {
    const std::wstring path = (root_.Path() / "new.ini").wstring();
    CObfuscatedIniReader reader;
    EXPECT_FALSE(reader.Load(path));
    EXPECT_EQ(reader.Path(), path);
    EXPECT_FALSE(reader.Load(L""));
    EXPECT_EQ(reader.Path(), path);

    ASSERT_TRUE(reader.WriteString(L"s", L"pw", L"hello"));
    ASSERT_TRUE(reader.WriteInt(L"s", L"n", -42));
    std::ifstream in(root_.Path() / "new.ini");
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Byte-exact: the same header and scrambled bytes as the fixture, with their checksums.
    EXPECT_NE(content.find("_pw=43565247010000000500000001000000010000009EDE0E5B23B87EF0823F57C4DC03CF7F"),
              std::string::npos);
    EXPECT_NE(content.find("pw=FBC21625FD"), std::string::npos);

    CObfuscatedIniReader again(true);
    ASSERT_TRUE(again.Load(path));
    std::wstring text;
    std::int32_t number = 0;
    EXPECT_TRUE(again.GetString(L"s", L"pw", text));
    EXPECT_EQ(text, L"hello");
    EXPECT_TRUE(again.GetInt(L"s", L"n", number));
    EXPECT_EQ(number, -42);
    EXPECT_EQ(again.sections.at(L"s").at(L"n").type, 4u);
}

TEST_F(CObfuscatedIniReaderTest, WriteKeepsOtherLinesAndReplacesTheKey) {
    const std::wstring path = Write("a.ini", "; note\n[s]\nk=1\nother=x\n[t]\nk=2\n");
    ASSERT_TRUE(WriteIniValue(path, L"S", L"K", L"3"));
    ASSERT_TRUE(WriteIniValue(path, L"t", L"added", L"4"));
    ASSERT_TRUE(WriteIniValue(path, L"u", L"k", L"5"));
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(path));
    std::wstring value;
    EXPECT_TRUE(reader.GetString(L"s", L"K", value));
    EXPECT_EQ(value, L"3");
    EXPECT_TRUE(reader.GetString(L"s", L"other", value));
    EXPECT_TRUE(reader.GetString(L"t", L"k", value));
    EXPECT_EQ(value, L"2");
    EXPECT_TRUE(reader.GetString(L"t", L"added", value));
    EXPECT_TRUE(reader.GetString(L"u", L"k", value));
    EXPECT_EQ(value, L"5");
    EXPECT_EQ(reader.EntryCount(), 5u);
}

}  // namespace
}  // namespace CoreTech_mini
