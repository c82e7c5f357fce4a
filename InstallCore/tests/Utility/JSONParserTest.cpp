#include "InstallCore/src/Utility/JSONParser.h"

#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using InstallCore::JSONParser;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

UniqueFile FileWithBytes(const std::vector<unsigned char>& bytes) {
    UniqueFile file(std::tmpfile());
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::rewind(file.get());
    return file;
}

std::vector<unsigned char> Utf16Le(const std::wstring& text) {
    std::vector<unsigned char> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
    }
    return bytes;
}

TEST(JSONParser, FreshParserHasNoStringUntilSet) {
    JSONParser parser;
    std::wstring value = L"untouched";
    EXPECT_FALSE(parser.GetString(L"name", value));
    EXPECT_EQ(value, L"untouched");
    EXPECT_TRUE(parser.IsEmpty());
    parser.SetString(L"name", L"Grüße \U0001F600");
    ASSERT_TRUE(parser.GetString(L"name", value));
    EXPECT_EQ(value, L"Grüße \U0001F600");
    EXPECT_FALSE(parser.IsEmpty());
}

TEST(JSONParser, SettingAnExistingKeyMovesItToTheEnd) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"a\":1,\"b\":2,\"c\":3}"));
    parser.SetInt(L"a", 9);
    EXPECT_EQ(parser.ToString(), L"{\"c\":3,\"b\":2,\"a\":9}");
    parser.SetBool(L"d", true);
    EXPECT_EQ(parser.ToString(), L"{\"c\":3,\"b\":2,\"a\":9,\"d\":true}");
}

TEST(JSONParser, SetterReplacesANonObjectRoot) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"[1,2]"));
    EXPECT_TRUE(parser.IsEmpty());
    parser.SetString(L"k", L"v");
    EXPECT_EQ(parser.ToString(), L"{\"k\":\"v\"}");
}

struct NumberCase {
    const wchar_t* json;
    bool isInt, isUint, isInt64, isUint64, isDouble;
};

class JSONParserNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JSONParserNumbers, KindsFollowTheValue) {
    const NumberCase& c = GetParam();
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(std::wstring(L"{\"n\":") + c.json + L"}"));
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double d = 0;
    EXPECT_EQ(parser.GetInt(L"n", i32), c.isInt) << c.json;
    EXPECT_EQ(parser.GetUint(L"n", u32), c.isUint) << c.json;
    EXPECT_EQ(parser.GetInt64(L"n", i64), c.isInt64) << c.json;
    EXPECT_EQ(parser.GetUint64(L"n", u64), c.isUint64) << c.json;
    EXPECT_EQ(parser.GetDouble(L"n", d), c.isDouble) << c.json;
}

INSTANTIATE_TEST_SUITE_P(Values, JSONParserNumbers,
                         ::testing::Values(NumberCase{L"5", true, true, true, true, false},
                                           NumberCase{L"5.0", false, false, false, false, true},
                                           NumberCase{L"-1", true, false, true, false, false},
                                           NumberCase{L"4294967295", false, true, true, true, false},
                                           NumberCase{L"1e3", false, false, false, false, true},
                                           NumberCase{L"\"5\"", false, false, false, false, false},
                                           NumberCase{L"true", false, false, false, false, false}));

TEST(JSONParser, DoubleValueAndBoolValue) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"d\":5.0,\"b\":false}"));
    double d = 0;
    ASSERT_TRUE(parser.GetDouble(L"d", d));
    EXPECT_EQ(d, 5.0);
    bool b = true;
    ASSERT_TRUE(parser.GetBool(L"b", b));
    EXPECT_FALSE(b);
    parser.SetDouble(L"x", 2.5);
    ASSERT_TRUE(parser.GetDouble(L"x", d));
    EXPECT_EQ(d, 2.5);
}

struct BadTextCase {
    const char* name;
    const wchar_t* text;
};

class JSONParserBadText : public ::testing::TestWithParam<BadTextCase> {};

TEST_P(JSONParserBadText, FailsAndKeepsOldContent) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"keep\":1}"));
    EXPECT_FALSE(parser.Parse(GetParam().text));
    EXPECT_EQ(parser.ToString(), L"{\"keep\":1}");
}

INSTANTIATE_TEST_SUITE_P(Values, JSONParserBadText,
                         ::testing::Values(BadTextCase{"empty", L""}, BadTextCase{"two_values", L"{} {}"},
                                           BadTextCase{"trailing_comma", L"{\"a\":1,}"},
                                           BadTextCase{"comment", L"{/*x*/}"}, BadTextCase{"nan", L"[NaN]"},
                                           BadTextCase{"unterminated", L"{\"a\":\"b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A number beyond a double would be read as infinity, which no JSON text holds: the document would serialise to
// nothing. Such a document is refused as it is parsed, from a text, a UTF-16 file or a member's JSON, like any
// malformed one, and what was there stays. The reader underneath refuses some such numbers itself before our
// finite check sees them (the rows named "LibraryRefused"); the others are refused by that check.
struct OutOfRangeCase {
    const char* name;
    const wchar_t* text;
};

class JSONParserOutOfRange : public ::testing::TestWithParam<std::tuple<OutOfRangeCase, const wchar_t*>> {
protected:
    // The number inside an object, inside an array, or alone.
    std::wstring Document() const {
        const std::wstring number = std::get<0>(GetParam()).text;
        const std::wstring shape = std::get<1>(GetParam());
        if (shape == L"object") return L"{\"name\":\"kept\",\"n\":" + number + L"}";
        if (shape == L"array") return L"[\"kept\",[1," + number + L"]]";
        return number;
    }
};

TEST_P(JSONParserOutOfRange, TextIsRefusedAndTheOldContentStays) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"keep\":1}"));
    EXPECT_FALSE(parser.Parse(Document()));
    EXPECT_EQ(parser.ToString(), L"{\"keep\":1}");
}

TEST_P(JSONParserOutOfRange, Utf16FileIsRefused) {
    for (bool bom : {true, false}) {
        std::vector<unsigned char> bytes;
        if (bom) bytes = {0xFF, 0xFE};
        const auto body = Utf16Le(Document());
        bytes.insert(bytes.end(), body.begin(), body.end());
        UniqueFile file = FileWithBytes(bytes);
        JSONParser parser;
        ASSERT_TRUE(parser.Parse(L"{\"keep\":1}"));
        EXPECT_FALSE(parser.ParseFile(file.get())) << bom;
        EXPECT_EQ(parser.ToString(), L"{\"keep\":1}") << bom;
    }
}

TEST_P(JSONParserOutOfRange, MemberJsonIsNotTaken) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"keep\":1}"));
    parser.SetValueFromJson(L"value", Document());
    parser.AppendJsonToArray(L"list", Document());
    EXPECT_EQ(parser.ToString(), L"{\"keep\":1}");
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, JSONParserOutOfRange,
    ::testing::Combine(::testing::Values(OutOfRangeCase{"LibraryRefusedOneE309", L"1e309"},
                                         OutOfRangeCase{"LibraryRefusedMinusOneE309", L"-1e309"},
                                         OutOfRangeCase{"ThreePointZeroE309", L"3.0e309"},
                                         OutOfRangeCase{"MinusThreePointZeroE309", L"-3.0e309"},
                                         OutOfRangeCase{"NinePointNineE308", L"9.9e308"},
                                         OutOfRangeCase{"ManyFractionDigits", L"0.00000000002e319"}),
                       ::testing::Values(L"object", L"array", L"alone")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + platform::WideToUtf8(std::get<1>(info.param));
    });

// Numbers at the edges of a double still parse, and what parses serialises to a text that parses again.
TEST(JSONParser, NumbersAtTheEdgesOfADoubleParseAndSerialiseAgain) {
    for (const wchar_t* number : {L"1.7976931348623157e308", L"-1.7976931348623157e308", L"4.9e-324", L"1e-400",
                                  L"-0.0", L"18446744073709551616", L"0.00000000001e318"}) {
        JSONParser parser;
        ASSERT_TRUE(parser.Parse(std::wstring(L"{\"n\":[") + number + L"]}")) << number;
        const std::wstring text = parser.ToString();
        ASSERT_FALSE(text.empty()) << number;
        JSONParser again;
        EXPECT_TRUE(again.Parse(text)) << number;
        EXPECT_FALSE(again.ToString().empty()) << number;
    }
}

TEST(JSONParser, NullTextPointerFails) {
    JSONParser parser;
    EXPECT_FALSE(parser.Parse(static_cast<const wchar_t*>(nullptr)));
}

TEST(JSONParser, ParseFileAcceptsWithAndWithoutByteOrderMark) {
    const std::wstring text = L"{\"k\":\"v\u00e9\"}";
    for (bool bom : {true, false}) {
        std::vector<unsigned char> bytes;
        if (bom) bytes = {0xFF, 0xFE};
        const auto body = Utf16Le(text);
        bytes.insert(bytes.end(), body.begin(), body.end());
        UniqueFile file = FileWithBytes(bytes);
        JSONParser parser;
        ASSERT_TRUE(parser.ParseFile(file.get())) << bom;
        std::wstring value;
        ASSERT_TRUE(parser.GetString(L"k", value));
        EXPECT_EQ(value, L"v\u00e9");
    }
}

TEST(JSONParser, ParseFileRefusesUtf8) {
    UniqueFile file = FileWithBytes({'{', '"', 'k', '"', ':', '1', '}'});
    JSONParser parser;
    EXPECT_FALSE(parser.ParseFile(file.get()));
}

TEST(JSONParser, LargeFileCrossesTheReadBuffer) {
    JSONParser source;
    std::vector<std::wstring> many(200, L"value-with-some-length");
    source.SetStringArray(L"list", many);
    UniqueFile file(std::tmpfile());
    ASSERT_TRUE(source.WriteToFile(file.get()));
    std::rewind(file.get());
    JSONParser parser;
    ASSERT_TRUE(parser.ParseFile(file.get()));
    std::vector<std::wstring> read;
    ASSERT_TRUE(parser.GetStringArray(L"list", read, L""));
    EXPECT_EQ(read, many);
}

TEST(JSONParser, WriteToFileOfEmptyObject) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{}"));
    UniqueFile file(std::tmpfile());
    ASSERT_TRUE(parser.WriteToFile(file.get()));
    std::rewind(file.get());
    unsigned char bytes[16] = {};
    const std::size_t count = std::fread(bytes, 1, sizeof(bytes), file.get());
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + count),
              (std::vector<unsigned char>{0xFF, 0xFE, 0x7B, 0x00, 0x7D, 0x00}));
}

TEST(JSONParser, WriteToFileEncodesAstralCharactersAsSurrogates) {
    JSONParser parser;
    parser.SetString(L"k", L"\U0001F600");
    UniqueFile file(std::tmpfile());
    ASSERT_TRUE(parser.WriteToFile(file.get()));
    std::rewind(file.get());
    JSONParser back;
    ASSERT_TRUE(back.ParseFile(file.get()));
    std::wstring value;
    ASSERT_TRUE(back.GetString(L"k", value));
    EXPECT_EQ(value, L"\U0001F600");
}

// A wide text may hold what UTF-16 cannot: writing it fails rather than ending the process in the encoder.
TEST(JSONParser, WriteToFileFailsOnTextWithoutAUtf16Form) {
    const std::wstring loneHigh(1, static_cast<wchar_t>(0xD83D));
    const std::wstring loneLow(1, static_cast<wchar_t>(0xDC00));
    const std::wstring beyondUnicode(1, static_cast<wchar_t>(0x110000));
    struct Case {
        const char* name;
        std::wstring key;
        std::wstring value;
    };
    const Case cases[] = {
        {"lone high surrogate in a value", L"k", L"a" + loneHigh + L"b"},
        {"lone low surrogate in a value", L"k", loneLow},
        {"lone surrogate in a key", L"k" + loneLow, L"v"},
        {"value beyond U+10FFFF", L"k", beyondUnicode},
    };
    for (const Case& c : cases) {
        JSONParser parser;
        parser.SetString(c.key, c.value);
        UniqueFile file(std::tmpfile());
        EXPECT_FALSE(parser.WriteToFile(file.get())) << c.name;
    }
}

TEST(JSONParser, LoneSurrogateEscapeParsesButIsNotWrittenToAFile) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"k\":\"\\udc00\"}"));
    std::wstring value;
    ASSERT_TRUE(parser.GetString(L"k", value));
    EXPECT_EQ(value, std::wstring(1, static_cast<wchar_t>(0xDC00)));
    UniqueFile file(std::tmpfile());
    EXPECT_FALSE(parser.WriteToFile(file.get()));
}

TEST(JSONParser, GetValueAsString) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"n\":null,\"o\":{\"x\": [1, 2]},\"s\":\"t\",\"i\":7}"));
    std::wstring value = L"x";
    ASSERT_TRUE(parser.GetValueAsString(L"n", value));
    EXPECT_EQ(value, L"");
    ASSERT_TRUE(parser.GetValueAsString(L"o", value));
    EXPECT_EQ(value, L"{\"x\":[1,2]}");
    ASSERT_TRUE(parser.GetValueAsString(L"s", value));
    EXPECT_EQ(value, L"t");
    ASSERT_TRUE(parser.GetValueAsString(L"i", value));
    EXPECT_EQ(value, L"7");
    EXPECT_FALSE(parser.GetValueAsString(L"missing", value));
}

TEST(JSONParser, StringArrayStopsAtFirstBadElement) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"a\":[\"s\",1,\"t\"],\"e\":[],\"m\":[{\"id\":\"x\"},{\"id\":\"y\"},{\"no\":\"z\"}]}"));
    std::vector<std::wstring> out;
    EXPECT_FALSE(parser.GetStringArray(L"a", out, L""));
    EXPECT_EQ(out, std::vector<std::wstring>{L"s"});
    out.clear();
    EXPECT_TRUE(parser.GetStringArray(L"e", out, L""));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(parser.GetStringArray(L"m", out, L"id"));
    EXPECT_EQ(out, (std::vector<std::wstring>{L"x", L"y"}));
}

TEST(JSONParser, IntArrayWithMemberName) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"a\":[{\"v\":1},{\"v\":-2}],\"b\":[1,2.5]}"));
    std::vector<std::int32_t> out;
    EXPECT_TRUE(parser.GetIntArray(L"a", out, L"v"));
    EXPECT_EQ(out, (std::vector<std::int32_t>{1, -2}));
    out.clear();
    EXPECT_FALSE(parser.GetIntArray(L"b", out, L""));
    EXPECT_EQ(out, std::vector<std::int32_t>{1});
}

TEST(JSONParser, AppendToArray) {
    JSONParser parser;
    parser.AppendToArray(L"list", L"v", L"name");
    parser.AppendToArray(L"list", L"w", L"");
    EXPECT_EQ(parser.ToString(), L"{\"list\":[{\"name\":\"v\"},\"w\"]}");
}

TEST(JSONParser, AppendingToANonArrayLeavesTheDocumentAlone) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"k\":1}"));
    parser.AppendToArray(L"k", L"v", L"");
    parser.AppendJsonToArray(L"k", L"{}");
    EXPECT_EQ(parser.ToString(), L"{\"k\":1}");
}

TEST(JSONParser, JsonValuesAndObjectArrays) {
    JSONParser parser;
    parser.SetValueFromJson(L"bad", L"{oops");
    EXPECT_TRUE(parser.IsEmpty());
    parser.SetValueFromJson(L"obj", L"{\"a\":1}");
    parser.AppendJsonToArray(L"list", L"{\"x\":\"y\",\"n\":[true]}");
    parser.AppendJsonToArray(L"list", L"not json");
    parser.AppendJsonToArray(L"list", L"{}");
    EXPECT_EQ(parser.ToString(), L"{\"obj\":{\"a\":1},\"list\":[{\"x\":\"y\",\"n\":[true]},{}]}");
    std::vector<std::wstring> objects;
    ASSERT_TRUE(parser.GetObjectArray(L"list", objects));
    EXPECT_EQ(objects, (std::vector<std::wstring>{L"{\"x\":\"y\",\"n\":[true]}", L"{}"}));
    parser.AppendJsonToArray(L"list", L"3");
    objects.clear();
    EXPECT_FALSE(parser.GetObjectArray(L"list", objects));
    EXPECT_EQ(objects.size(), 2u);
}

TEST(JSONParser, TextsStopAtNul) {
    JSONParser parser;
    parser.SetString(std::wstring(L"ke\0y", 4), std::wstring(L"va\0lue", 6));
    std::wstring value;
    ASSERT_TRUE(parser.GetString(L"ke", value));
    EXPECT_EQ(value, L"va");
    ASSERT_TRUE(parser.Parse(L"{\"s\":\"a\\u0000b\"}"));
    ASSERT_TRUE(parser.GetString(L"s", value));
    EXPECT_EQ(value, L"a");
}

TEST(JSONParser, KeysAreCaseSensitiveAndFirstDuplicateWins) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"{\"K\":\"upper\",\"k\":\"first\",\"k\":\"second\"}"));
    std::wstring value;
    ASSERT_TRUE(parser.GetString(L"k", value));
    EXPECT_EQ(value, L"first");
    std::unordered_map<std::wstring, std::wstring> map{{L"old", L"stays"}, {L"k", L"over"}};
    ASSERT_TRUE(parser.ToMap(map));
    EXPECT_EQ(map[L"k"], L"second");
    EXPECT_EQ(map[L"K"], L"upper");
    EXPECT_EQ(map[L"old"], L"stays");
}

TEST(JSONParser, ToMapSkipsNonStringsAndNeedsAnObject) {
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(L"[\"a\"]"));
    std::unordered_map<std::wstring, std::wstring> map;
    EXPECT_FALSE(parser.ToMap(map));
    ASSERT_TRUE(parser.Parse(L"{\"n\":1,\"o\":{\"s\":\"x\"},\"s\":\"y\"}"));
    ASSERT_TRUE(parser.ToMap(map));
    EXPECT_EQ(map, (std::unordered_map<std::wstring, std::wstring>{{L"s", L"y"}}));
}

struct StringMember {
    std::wstring name;
    std::wstring value;
};

class StringObjectTextCases : public ::testing::TestWithParam<std::vector<StringMember>> {};

// Written without a document, the text must be what a parser given the same members writes.
TEST_P(StringObjectTextCases, IsWhatTheParserWrites) {
    JSONParser parser;
    parser.Parse(L"{}");
    std::vector<std::pair<std::wstring_view, std::wstring_view>> members;
    for (const StringMember& member : GetParam()) {
        parser.SetString(member.name, member.value);
        members.emplace_back(member.name, member.value);
    }
    std::wstring text;
    switch (members.size()) {
    case 1:
        text = InstallCore::StringObjectText({members[0]});
        break;
    case 2:
        text = InstallCore::StringObjectText({members[0], members[1]});
        break;
    default:
        ASSERT_EQ(members.size(), 3u);
        text = InstallCore::StringObjectText({members[0], members[1], members[2]});
    }
    EXPECT_EQ(text, parser.ToString());
}

INSTANTIATE_TEST_SUITE_P(
    JSONParser, StringObjectTextCases,
    ::testing::Values(std::vector<StringMember>{{L"name", L"Installer.ActiveScreen"}, {L"value", L"progress"}},
                      std::vector<StringMember>{{L"q\"uo\\te", L"line\nbreak\ttab\x01\x1f\x7f</script>"}},
                      std::vector<StringMember>{{L"empty", L""}, {L"", L"no name"}},
                      std::vector<StringMember>{{L"text", L"Gr\u00fc\u00dfe \U0001F600 \u05e9\u05dc\u05d5\u05dd"}},
                      std::vector<StringMember>{{std::wstring(L"ke\0y", 4), std::wstring(L"va\0lue", 6)}},
                      std::vector<StringMember>{{L"lone", std::wstring(1, static_cast<wchar_t>(0xD800))}},
                      std::vector<StringMember>{{L"a", L"1"}, {L"b", std::wstring(3000, L'x')}, {L"c", L"3"}}));

TEST(JSONParser, StringObjectTextEscapesWhatJsonMust) {
    EXPECT_EQ(InstallCore::StringObjectText({{L"k", L"a\"b\\c\nd\x01"}}), L"{\"k\":\"a\\\"b\\\\c\\nd\\u0001\"}");
}

// Documents start in a small block of their own; one that outgrows it goes on in the heap with nothing lost.
TEST(JSONParser, DocumentLargerThanItsFirstBlockKeepsEveryValue) {
    std::wstring text = L"{";
    for (int i = 0; i < 500; ++i) {
        if (i > 0) text += L",";
        text += L"\"key" + std::to_wstring(i) + L"\":\"value " + std::to_wstring(i) + L"\"";
    }
    text += L"}";
    JSONParser parser;
    ASSERT_TRUE(parser.Parse(text));
    for (int i = 0; i < 500; i += 37) {
        std::wstring value;
        ASSERT_TRUE(parser.GetString(L"key" + std::to_wstring(i), value));
        EXPECT_EQ(value, L"value " + std::to_wstring(i));
    }
    EXPECT_EQ(parser.ToString(), text);
}

TEST(JSONParser, CopiesShareOneDocumentAndClearEmptiesObject) {
    JSONParser parser;
    JSONParser copy = parser;
    copy.SetInt(L"n", 1);
    EXPECT_EQ(parser.ToString(), L"{\"n\":1}");
    parser.Clear();
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(copy.ToString(), L"{}");
}

}  // namespace
