#include "InstallCore/src/DataModel/Settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using InstallCore::Settings;

TEST(SettingsTest, KeysAreLowerCasedAndTypesStaySeparate) {
    Settings store;
    ASSERT_TRUE(store.SetInt("Installer.Mode", 1));
    int number = 0;
    EXPECT_TRUE(store.GetInt("installer.mode", number));
    EXPECT_EQ(number, 1);
    std::wstring text = L"untouched";
    EXPECT_FALSE(store.GetString("installer.mode", text));
    EXPECT_EQ(text, L"untouched");
    bool flag = true;
    EXPECT_FALSE(store.GetBool("INSTALLER.MODE", flag));
    EXPECT_TRUE(flag);
    double real = 2.5;
    EXPECT_FALSE(store.GetDouble("installer.mode", real));
    EXPECT_EQ(real, 2.5);
}

TEST(SettingsTest, OneKeyMayHoldAValueOfEachType) {
    Settings store;
    ASSERT_TRUE(store.SetInt("k", 7));
    ASSERT_TRUE(store.SetString("K", L"seven"));
    ASSERT_TRUE(store.SetBool("k", true));
    ASSERT_TRUE(store.SetDouble("k", 7.5));
    EXPECT_EQ(store.Count(), 4);
    int number = 0;
    std::wstring text;
    bool flag = false;
    double real = 0;
    EXPECT_TRUE(store.GetInt("k", number));
    EXPECT_TRUE(store.GetString("k", text));
    EXPECT_TRUE(store.GetBool("k", flag));
    EXPECT_TRUE(store.GetDouble("k", real));
    EXPECT_EQ(number, 7);
    EXPECT_EQ(text, L"seven");
    EXPECT_TRUE(flag);
    EXPECT_EQ(real, 7.5);
}

TEST(SettingsTest, ALaterValueOfTheSameTypeReplacesTheEarlierOne) {
    Settings store;
    ASSERT_TRUE(store.SetString("a", L"one"));
    ASSERT_TRUE(store.SetString("A", std::wstring(L"two")));
    std::wstring text;
    ASSERT_TRUE(store.GetString("a", text));
    EXPECT_EQ(text, L"two");
    EXPECT_EQ(store.Count(), 1);
}

struct KeyRuleCase {
    const char* name;
    std::function<bool(Settings&, const std::string&)> operation;
};

class SettingsKeyRule : public ::testing::TestWithParam<KeyRuleCase> {};

TEST_P(SettingsKeyRule, AKeyWithASpaceIsRefusedAndChangesNothing) {
    Settings store;
    ASSERT_TRUE(store.SetString("a", L"x"));
    EXPECT_FALSE(GetParam().operation(store, "a b"));
    EXPECT_EQ(store.Count(), 1);
}

TEST_P(SettingsKeyRule, ATabIsNoSpace) {
    Settings store;
    ASSERT_TRUE(store.SetString("a\tb", L"x"));
    ASSERT_TRUE(store.SetInt("a\tb", 1));
    ASSERT_TRUE(store.SetBool("a\tb", true));
    ASSERT_TRUE(store.SetDouble("a\tb", 1.0));
    ASSERT_TRUE(store.SetString("x.a\tb.y", L"x"));  // what the prefix selections find
    ASSERT_TRUE(store.SetInt("x.a\tb.y", 1));
    EXPECT_TRUE(GetParam().operation(store, "A\tB"));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SettingsKeyRule,
    ::testing::Values(
        KeyRuleCase{"SetString", [](Settings& s, const std::string& k) { return s.SetString(k, L"v"); }},
        KeyRuleCase{"SetStringPointer",
                    [](Settings& s, const std::string& k) { return s.SetString(std::string(k), L"v"); }},
        KeyRuleCase{"SetInt", [](Settings& s, const std::string& k) { return s.SetInt(k, 1); }},
        KeyRuleCase{"SetBool", [](Settings& s, const std::string& k) { return s.SetBool(std::string(k), true); }},
        KeyRuleCase{"SetDouble", [](Settings& s, const std::string& k) { return s.SetDouble(k, 1.0); }},
        KeyRuleCase{"GetString",
                    [](Settings& s, const std::string& k) {
                        std::wstring v;
                        return s.GetString(k, v);
                    }},
        KeyRuleCase{"GetInt",
                    [](Settings& s, const std::string& k) {
                        int v = 0;
                        return s.GetInt(std::string(k), v);
                    }},
        KeyRuleCase{"GetBool",
                    [](Settings& s, const std::string& k) {
                        bool v = false;
                        return s.GetBool(k, v);
                    }},
        KeyRuleCase{"GetDouble",
                    [](Settings& s, const std::string& k) {
                        double v = 0;
                        return s.GetDouble(k, v);
                    }},
        KeyRuleCase{"GetStringsByPrefix",
                    [](Settings& s, const std::string& k) {
                        Settings::StringMap out;
                        return s.GetStringsByPrefix(k, out);
                    }},
        KeyRuleCase{"GetIntsByPrefix",
                    [](Settings& s, const std::string& k) {
                        Settings::IntMap out;
                        return s.GetIntsByPrefix(std::string(k), out);
                    }}),
    [](const ::testing::TestParamInfo<KeyRuleCase>& info) { return std::string(info.param.name); });

TEST(SettingsTest, TheEmptyKeyIsValid) {
    Settings store;
    ASSERT_TRUE(store.SetBool("", true));
    bool flag = false;
    EXPECT_TRUE(store.GetBool("", flag));
    EXPECT_TRUE(flag);
}

TEST(SettingsTest, RvalueKeysAreLowerCasedInPlace) {
    Settings store;
    ASSERT_TRUE(store.SetInt("mixed.case", 3));
    std::string key = "Mixed.CASE";
    int value = 0;
    EXPECT_TRUE(store.GetInt(std::move(key), value));
    EXPECT_EQ(key, "mixed.case");  // NOLINT(bugprone-use-after-move): reads lower-case the caller's key
    EXPECT_EQ(value, 3);
}

TEST(SettingsTest, ANullTextIsStoredAsTheEmptyString) {
    Settings store;
    const wchar_t* nothing = nullptr;
    ASSERT_TRUE(store.SetString("k", nothing));
    std::wstring text = L"x";
    ASSERT_TRUE(store.GetString("k", text));
    EXPECT_EQ(text, L"");
}

TEST(SettingsTest, ClearRemovesEveryValue) {
    Settings store;
    store.SetInt("a", 1);
    store.SetString("a", L"1");
    store.SetBool("b", true);
    store.SetDouble("c", 1.5);
    store.Clear();
    EXPECT_EQ(store.Count(), 0);
    int number = 0;
    EXPECT_FALSE(store.GetInt("a", number));
    std::wstring text;
    EXPECT_FALSE(store.GetString("a", text));
}

struct PrefixCase {
    const char* name;
    std::vector<std::string> stored;
    std::string prefix;
    bool result;
    std::set<std::string> selected;
};

class SettingsPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(SettingsPrefix, SelectsKeysContainingTheNormalisedPrefix) {
    Settings store;
    for (const std::string& key : GetParam().stored) ASSERT_TRUE(store.SetInt(key, 1));
    store.SetString("installer.text", L"other type");
    Settings::IntMap out;
    EXPECT_EQ(store.GetIntsByPrefix(GetParam().prefix, out), GetParam().result);
    std::set<std::string> keys;
    for (const auto& [key, value] : out) keys.insert(key);
    EXPECT_EQ(keys, GetParam().selected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsPrefix,
    ::testing::Values(
        PrefixCase{"NoDotGetsOne", {"installer.mode", "product.installer.x", "installerx"}, "installer", true,
                   {"installer.mode", "product.installer.x"}},
        PrefixCase{"InnerDotKept", {"a.b", "a.bc", "xa.b.c", "ab"}, "a.b", true, {"a.b", "a.bc", "xa.b.c"}},
        PrefixCase{"TrailingDotKept", {"installer.a", "installer"}, "Installer.", true, {"installer.a"}},
        PrefixCase{"EmptyPrefixIsADot", {"a.b", "ab"}, "", true, {"a.b"}},
        PrefixCase{"KeyShorterThanPrefix", {"a."}, "a.bcd", false, {}},
        PrefixCase{"NothingSelected", {"x.y"}, "q", false, {}}),
    [](const ::testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

TEST(SettingsTest, PrefixSelectionStopsAtAKeyTheCallerAlreadyHolds) {
    Settings store;
    store.SetString("p.a", L"a");
    store.SetString("p.b", L"b");
    Settings::StringMap out{{"p.a", L"caller"}};
    EXPECT_FALSE(store.GetStringsByPrefix("p", out));
    EXPECT_EQ(out.at("p.a"), L"caller");
}

TEST(SettingsTest, EmptySelectionIsTrueOnlyForANonEmptyCallerMap) {
    Settings store;
    store.SetBool("x.y", true);
    Settings::BoolMap empty;
    EXPECT_FALSE(store.GetBoolsByPrefix("nothing", empty));
    Settings::BoolMap holding{{"other", false}};
    EXPECT_TRUE(store.GetBoolsByPrefix("nothing", holding));
}

TEST(SettingsTest, CopiesAreIndependent) {
    Settings original;
    original.SetDouble("d", 1.0);
    Settings copy = original;
    copy.SetDouble("d", 2.0);
    double value = 0;
    ASSERT_TRUE(original.GetDouble("d", value));
    EXPECT_EQ(value, 1.0);
    ASSERT_TRUE(copy.GetDouble("d", value));
    EXPECT_EQ(value, 2.0);
}

}  // namespace
