#include "InstallCore/src/DataModel/MemoryStream.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/DataModel/Settings.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using InstallCore::Settings;
using InstallCore::SettingParser;

struct Expected {
    std::string key;
    std::variant<int, double, bool, std::wstring> value;
};

// True when the store holds exactly the expected values, each under its type.
::testing::AssertionResult HoldsExactly(const Settings& store, const std::vector<Expected>& expected) {
    if (store.Count() != static_cast<int>(expected.size())) {
        return ::testing::AssertionFailure() << "count " << store.Count() << ", expected " << expected.size();
    }
    for (const Expected& item : expected) {
        bool found = false;
        bool same = false;
        if (const int* number = std::get_if<int>(&item.value)) {
            int actual = 0;
            found = store.GetInt(item.key, actual);
            same = actual == *number;
        } else if (const double* real = std::get_if<double>(&item.value)) {
            double actual = 0;
            found = store.GetDouble(item.key, actual);
            same = actual == *real;
        } else if (const bool* flag = std::get_if<bool>(&item.value)) {
            bool actual = false;
            found = store.GetBool(item.key, actual);
            same = actual == *flag;
        } else {
            std::wstring actual;
            found = store.GetString(item.key, actual);
            same = actual == std::get<std::wstring>(item.value);
        }
        if (!found || !same) {
            return ::testing::AssertionFailure() << "key '" << item.key << "' (type index " << item.value.index()
                                                 << ") " << (found ? "has another value" : "missing");
        }
    }
    return ::testing::AssertionSuccess();
}

class ParserFixture : public ::testing::Test {
protected:
    void SetUp() override { parser_.Initialize(); }

    bool Parse(const std::string& text, Settings& out) {
        std::istringstream stream(text);
        return parser_.ParseStream(stream, out);
    }

    static Settings Prefilled() {
        Settings store;
        store.SetString("sentinel", L"kept");
        store.SetInt("other", 3);
        return store;
    }

    SettingParser parser_;
};

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<Expected> expected;
};

class SettingFileFormat : public ParserFixture, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(SettingFileFormat, ParsesIntoExactlyTheseSettings) {
    Settings store = Prefilled();
    ASSERT_TRUE(Parse(GetParam().text, store));
    EXPECT_TRUE(HoldsExactly(store, GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingFileFormat,
    ::testing::Values(
        ParseCase{"SectionWithCrLf",
                  "[Installer]\r\nDesktopShortcut=true\r\nMode=0\r\n",
                  {{"installer.desktopshortcut", true}, {"installer.mode", 0}}},
        ParseCase{"Bools",
                  "a=TRUE\nb=False\nc=truex\nd= true \ne=yes\n",
                  {{"a", true}, {"b", false}, {"c", L"truex"}, {"d", true}, {"e", L"yes"}}},
        ParseCase{"Numbers",
                  "a=-12\nb=+3.5\nc=2e3\nd=.5\ne=007\nf=1E5\ng=2147483647\nh=-2147483648\ni=-.25\nj=1e-3\n",
                  {{"a", -12}, {"b", 3.5}, {"c", 2000.0}, {"d", 0.5}, {"e", 7}, {"f", 100000.0},
                   {"g", 2147483647}, {"h", -2147483647 - 1}, {"i", -0.25}, {"j", 0.001}}},
        ParseCase{"NumbersThatStayText",
                  "a=1.2.3\nb=1,5\nc=5.\nd=7,\ne=1e\nf=e5\ng=--1\nh=0x10\n",
                  {{"a", L"1.2.3"}, {"b", L"1,5"}, {"c", L"5."}, {"d", L"7,"}, {"e", L"1e"}, {"f", L"e5"},
                   {"g", L"--1"}, {"h", L"0x10"}}},
        ParseCase{"KeysBeforeTheFirstHeader", "top=1\n[S]\nk=v\n", {{"top", 1}, {"s.k", L"v"}}},
        ParseCase{"ListItems",
                  "[Paths]\na.txt\nb.txt\n[Other]\nc.txt\n",
                  {{"paths.1", L"a.txt"}, {"paths.2", L"b.txt"}, {"other.1", L"c.txt"}}},
        ParseCase{"KeysAfterAListInANewSection", "[L]\nx\n[K]\nk=1\n", {{"l.1", L"x"}, {"k.k", 1}}},
        ParseCase{"LeadingEqualsIsAListItem", "[S]\n=x\n", {{"s.1", L"=x"}}},
        ParseCase{"FurtherEqualsBelongToTheValue", "a=b=c\n", {{"a", L"b=c"}}},
        ParseCase{"NotHeadersAreListItems", "[S]\n[a][b]\n[]\n", {{"s.1", L"[a][b]"}, {"s.2", L"[]"}}},
        ParseCase{"CommentsAndBlankLines",
                  "; c\n\n   \n\t;x\n[S]\n;k=1\nk=2\n  ; trailing",
                  {{"s.k", 2}}},
        ParseCase{"OnlyComments", "; a\n;b\n", {}},
        ParseCase{"EmptyText", "", {}},
        ParseCase{"QuotesAndSemicolonsStay",
                  "a=\"quoted\"\nb=v ; not a comment\n#c=1\n",
                  {{"a", L"\"quoted\""}, {"b", L"v ; not a comment"}, {"#c", 1}}},
        ParseCase{"Utf8Values",
                  "name=Gr\xC3\xBC\xC3\x9F\nbad=\xFFx\n",
                  {{"name", L"Gr\u00FC\u00DF"}, {"bad", L"\uFFFDx"}}},
        ParseCase{"SectionsAreLowerCasedAndMerge",
                  "[Installer]\nX=1\n[installer]\nY=2\n",
                  {{"installer.x", 1}, {"installer.y", 2}}},
        ParseCase{"TabsInsideNamesAreKept", "[A\tB]\nk\tk=1\n", {{"a\tb.k\tk", 1}}},
        ParseCase{"LastLineWithoutLineFeed", "a=1", {{"a", 1}}},
        ParseCase{"SameKeyAnotherType", "[s]\nk=1\nk=x\nk=2\n", {{"s.k", 2}, {"s.k", L"x"}}},
        ParseCase{"EmptyValueIsAnEmptyString", "a=\nb=   \n", {{"a", L""}, {"b", L""}}},
        ParseCase{"ManyLeadingZeros", "a=" + std::string(100000, '0') + "7\n", {{"a", 7}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// "[S]\r\nk=1" as UTF-16LE with its byte-order mark.
constexpr char kUtf16Text[] = "\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0" "1\0";

struct FailureCase {
    const char* name;
    std::string text;
};

class SettingFileFailures : public ParserFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SettingFileFailures, FailTheWholeParseAndKeepTheEarlierContent) {
    Settings store = Prefilled();
    EXPECT_FALSE(Parse(GetParam().text, store));
    EXPECT_TRUE(HoldsExactly(store, {{"sentinel", L"kept"}, {"other", 3}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingFileFailures,
    ::testing::Values(
        FailureCase{"SectionWithASpace", "a=1\n[My Section]\nk=1\n"},
        FailureCase{"KeyWithASpace", "[S]\nmy key=1\n"},
        FailureCase{"ListItemBeforeAnyHeader", "a=1\norphan\n"},
        FailureCase{"LeadingEqualsBeforeAnyHeader", "=x\n"},
        FailureCase{"TooManyBracketsBeforeAnyHeader", "[a]]\n"},
        FailureCase{"KeyAfterListItems", "[Paths]\na.txt\nk=v\n"},
        FailureCase{"IntegerAboveRange", "big=2147483648\n"},
        FailureCase{"IntegerBelowRange", "small=-2147483649\n"},
        FailureCase{"NumberOverflow", "huge=1e999\n"},
        FailureCase{"NumberUnderflow", "tiny=1e-999\n"},
        FailureCase{"HundredThousandDigits", "big=" + std::string(100000, '9') + "\n"},
        FailureCase{"HundredThousandDigitsWithAFraction", "big=" + std::string(100000, '9') + ".5\n"},
        FailureCase{"Utf8ByteOrderMarkBeforeAHeader", "\xEF\xBB\xBF[S]\nk=1\n"},
        FailureCase{"Utf16LittleEndian", std::string(kUtf16Text, sizeof kUtf16Text - 1)}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ParserFixture, ASuccessfulParseReplacesTheEarlierContent) {
    Settings store = Prefilled();
    ASSERT_TRUE(Parse("a=1\n", store));
    EXPECT_TRUE(HoldsExactly(store, {{"a", 1}}));
}

TEST_F(ParserFixture, AnEmptyMemoryStreamIsAnEmptyText) {
    for (const char* data : {static_cast<const char*>(nullptr), "ignored"}) {
        Settings store = Prefilled();
        InstallCore::MemoryStream stream(data, 0);
        EXPECT_TRUE(parser_.ParseStream(stream, store));
        EXPECT_EQ(store.Count(), 0);
    }
}

// 0 when digits stay text before any parser is initialised and become numbers afterwards.
int ParseBeforeAndAfterReadiness() {
    SettingParser parser;
    Settings store;
    std::istringstream stream("a=5\nb=true\n");
    std::wstring text;
    bool flag = false;
    const bool asText = parser.ParseStream(stream, store) && store.GetString("a", text) && text == L"5" &&
                        store.GetBool("b", flag) && flag;
    parser.Initialize();
    std::istringstream again("a=5\n");
    int number = 0;
    const bool asNumber = parser.ParseStream(again, store) && store.GetInt("a", number) && number == 5;
    return asText && asNumber ? 0 : 1;
}

// The readiness is process-wide and other tests have made it ready, so the check runs in a fresh process.
TEST(SettingParserReadiness, NumbersStayTextUntilAParserIsInitialised) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(ParseBeforeAndAfterReadiness()), ::testing::ExitedWithCode(0), "");
}

class ParseFileTest : public ParserFixture {
protected:
    std::filesystem::path Root() const { return session_.Root().Path(); }

    std::wstring Write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = Root() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.wstring();
    }

    // The messages logged since the previous call.
    std::vector<std::string> NewMessages() {
        std::vector<std::string> all = session_.Messages();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    InstallCore::testing::LoggedSession session_;
    std::size_t seen_ = 0;
};

TEST_F(ParseFileTest, ReadsAFile) {
    Settings store;
    ASSERT_TRUE(parser_.ParseFile(Write("config.ini", "[Installer]\r\nMode=2\r\nName=x\r\n"), store));
    EXPECT_TRUE(HoldsExactly(store, {{"installer.mode", 2}, {"installer.name", L"x"}}));
    EXPECT_THAT(NewMessages(), ::testing::IsEmpty());
}

TEST_F(ParseFileTest, AFileOfCommentsOnlyGivesAnEmptyStore) {
    Settings store = Prefilled();
    ASSERT_TRUE(parser_.ParseFile(Write("comments.ini", "; nothing\n"), store));
    EXPECT_EQ(store.Count(), 0);
}

TEST_F(ParseFileTest, AFailedStreamParseLogsNothing) {
    ASSERT_EQ(session_.StartResult(), 0u);
    Settings store = Prefilled();
    EXPECT_FALSE(Parse("[S]\na\nb=1\n", store));
    EXPECT_THAT(NewMessages(), ::testing::IsEmpty());
}

TEST_F(ParseFileTest, FilesThatCannotBeParsedKeepTheEarlierContentAndLogOnlyWhy) {
    ASSERT_EQ(session_.StartResult(), 0u);
    const std::wstring empty = Write("empty.ini", "");
    struct Case {
        std::wstring path;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {(Root() / "missing.ini").wstring(), {}},
        {Root().wstring(), {}},
        {empty, {"Size of the file " + (Root() / "empty.ini").string() + " is Zero."}},
        {Write("bom.ini", "\xEF\xBB\xBF[S]\nk=1\n"), {"ParseHelper Failed."}},
        {Write("broken.ini", "[S]\na\nb=1\n"), {"ParseHelper Failed."}},
    };
    for (const Case& item : cases) {
        Settings store = Prefilled();
        EXPECT_FALSE(parser_.ParseFile(item.path, store));
        EXPECT_TRUE(HoldsExactly(store, {{"sentinel", L"kept"}, {"other", 3}}));
        EXPECT_EQ(NewMessages(), item.messages);
    }
}

TEST(MemoryStreamTest, ReadsTheCallersBytesWithoutCopying) {
    char bytes[] = {'a', '\0', 'b', '\n', 'c'};
    InstallCore::MemoryStream stream(bytes, sizeof bytes);
    bytes[4] = 'z';  // the stream reads the caller's memory, not a copy
    std::string line;
    ASSERT_TRUE(std::getline(stream, line));
    EXPECT_EQ(line, std::string("a\0b", 3));
    ASSERT_TRUE(std::getline(stream, line));
    EXPECT_EQ(line, "z");
    EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
}

TEST(MemoryStreamTest, NullOrEmptyGivesEndOfFileAndSeekingFails) {
    InstallCore::MemoryStream empty(nullptr, 10);
    EXPECT_EQ(empty.get(), std::char_traits<char>::eof());
    InstallCore::MemoryStream stream("abc", 3);
    stream.seekg(1);
    EXPECT_TRUE(stream.fail());
}

}  // namespace
