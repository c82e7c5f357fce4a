#include "InstallCore/src/DataModel/SettingManager.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using InstallCore::SettingManager;
using InstallCore::SettingParser;

class SettingManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(parser_.Initialize());
        ASSERT_TRUE(settings_.Initialize());
    }

    int AddOverlay(const std::string& text, const std::wstring& name = L"overlay") {
        std::istringstream stream(text);
        int id = 0;
        EXPECT_TRUE(settings_.AddOverlayFromStream(name, stream, id)) << text;
        return id;
    }

    SettingParser parser_;
    SettingManager settings_{parser_};
};

TEST_F(SettingManagerTest, TheTopLayerHidesOverlayValuesOfTheSameType) {
    AddOverlay("[Installer]\nSilentMode=false\n");
    ASSERT_TRUE(settings_.SetBool("Installer.SilentMode", true));
    bool silent = false;
    ASSERT_TRUE(settings_.GetBool("installer.silentmode", silent));
    EXPECT_TRUE(silent);
}

TEST_F(SettingManagerTest, EachTypeIsReadFromTheFirstLayerHoldingThatType) {
    AddOverlay("[Product]\nAffID=0\n");
    ASSERT_TRUE(settings_.SetString("Product.AffID", L"0"));
    int number = -1;
    ASSERT_TRUE(settings_.GetInt("product.affid", number));
    EXPECT_EQ(number, 0);
    std::wstring text;
    ASSERT_TRUE(settings_.GetString("PRODUCT.AFFID", text));
    EXPECT_EQ(text, L"0");
    bool flag = true;
    EXPECT_FALSE(settings_.GetBool("product.affid", flag));
    double real = 1;
    EXPECT_FALSE(settings_.GetDouble("product.affid", real));
    EXPECT_TRUE(flag);
    EXPECT_EQ(real, 1);
}

TEST_F(SettingManagerTest, NewerOverlaysWinAndSwappingReversesThem) {
    const int older = AddOverlay("k=1\nonly.old=1\n", L"old");
    const int newer = AddOverlay("k=2\n", L"new");
    int value = 0;
    ASSERT_TRUE(settings_.GetInt("k", value));
    EXPECT_EQ(value, 2);
    ASSERT_TRUE(settings_.GetInt("only.old", value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(settings_.SwapOverlays(older, newer));
    ASSERT_TRUE(settings_.GetInt("k", value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(settings_.RemoveOverlay(older));
    ASSERT_TRUE(settings_.GetInt("k", value));
    EXPECT_EQ(value, 2);
}

TEST_F(SettingManagerTest, OverlayFiltersDoNotAffectSettingReads) {
    const int id = AddOverlay("k=1\n");
    ASSERT_TRUE(settings_.SetOverlayFilter(id, L"^nothing$"));
    int value = 0;
    EXPECT_TRUE(settings_.GetInt("k", value));
}

TEST_F(SettingManagerTest, ReadsFromOneOverlayIgnoreTheTopLayerAndOtherOverlays) {
    const int first = AddOverlay("a=1\nb=x\nc=true\nd=1.5\n");
    AddOverlay("a=2\n");
    ASSERT_TRUE(settings_.SetInt("a", 3));
    int number = 0;
    ASSERT_TRUE(settings_.GetIntFromOverlay(first, "A", number));
    EXPECT_EQ(number, 1);
    std::wstring text;
    EXPECT_TRUE(settings_.GetStringFromOverlay(first, std::string("b"), text));
    EXPECT_EQ(text, L"x");
    bool flag = false;
    EXPECT_TRUE(settings_.GetBoolFromOverlay(first, "c", flag));
    double real = 0;
    EXPECT_TRUE(settings_.GetDoubleFromOverlay(first, "d", real));
    EXPECT_EQ(real, 1.5);
    EXPECT_FALSE(settings_.GetIntFromOverlay(first, "b", number));
    EXPECT_FALSE(settings_.GetIntFromOverlay(99, "a", number));  // even though the top layer holds "a"
    EXPECT_FALSE(settings_.GetIntFromOverlay(first, "a b", number));
}

TEST_F(SettingManagerTest, AStreamWithoutValuesAddsNothingAndUsesNoId) {
    std::istringstream comments("; only a comment\n");
    int id = -5;
    EXPECT_FALSE(settings_.AddOverlayFromStream(L"comments", comments, id));
    EXPECT_EQ(id, -5);
    std::istringstream broken("[S]\nitem\nk=v\n");
    EXPECT_FALSE(settings_.AddOverlayFromStream(L"broken", broken));
    int found = 0;
    EXPECT_FALSE(settings_.FindOverlay(L"broken", found));
    EXPECT_EQ(AddOverlay("k=1\n"), 1);
}

TEST_F(SettingManagerTest, FileOverlaysAreNamedByPathAndMayBeEmpty) {
    platform::testing::TestMachineRoot machine;
    const std::filesystem::path path = machine.Path() / "Precheck.INI";
    std::ofstream(path) << "; nothing but a comment\n";
    int id = 0;
    ASSERT_TRUE(settings_.AddOverlayFromFile(path.wstring(), id));
    EXPECT_EQ(id, 1);
    std::wstring name;
    ASSERT_TRUE(settings_.GetOverlayName(id, name));
    std::wstring lowered = path.wstring();
    for (wchar_t& c : lowered) c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    EXPECT_EQ(name, lowered);

    EXPECT_FALSE(settings_.AddOverlayFromFile((machine.Path() / "missing.ini").wstring()));
    int found = 0;
    EXPECT_FALSE(settings_.FindOverlay((machine.Path() / "missing.ini").wstring(), found));
}

TEST_F(SettingManagerTest, PrefixReadsTakeTheFirstLayerWithAnyMatch) {
    AddOverlay("[InstallScriptVariables]\nb=overlay\n");
    ASSERT_TRUE(settings_.SetString("InstallScriptVariables.a", L"top"));
    SettingManager::StringMap variables;
    ASSERT_TRUE(settings_.GetStringsByPrefix("installscriptvariables", variables));
    EXPECT_EQ(variables, (SettingManager::StringMap{{"installscriptvariables.a", L"top"}}));

    SettingManager::IntMap numbers;
    AddOverlay("[Performance]\nx=1\n");
    AddOverlay("[Performance]\ny=2\nz=3\n");
    ASSERT_TRUE(settings_.GetIntsByPrefix(std::string("PERFORMANCE"), numbers));
    EXPECT_EQ(numbers, (SettingManager::IntMap{{"performance.y", 2}, {"performance.z", 3}}));

    SettingManager::BoolMap flags;
    EXPECT_FALSE(settings_.GetBoolsByPrefix("nothing", flags));
    SettingManager::DoubleMap reals;
    EXPECT_FALSE(settings_.GetDoublesByPrefix("a b", reals));
}

TEST_F(SettingManagerTest, WritesGoToTheTopLayerOnly) {
    const int id = AddOverlay("k=1\n");
    ASSERT_TRUE(settings_.SetInt("K", 5));
    int value = 0;
    ASSERT_TRUE(settings_.GetIntFromOverlay(id, "k", value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(settings_.SetInt("a key", 1));
    EXPECT_FALSE(settings_.SetString("a key", L"x"));
    EXPECT_FALSE(settings_.GetInt("a key", value));

    const wchar_t* nothing = nullptr;
    EXPECT_TRUE(settings_.SetString("empty", nothing));
    std::wstring text = L"x";
    ASSERT_TRUE(settings_.GetString("empty", text));
    EXPECT_EQ(text, L"");
    std::wstring moved = L"moved value";
    EXPECT_TRUE(settings_.SetString(std::string("Moved"), std::move(moved)));
    ASSERT_TRUE(settings_.GetString("moved", text));
    EXPECT_EQ(text, L"moved value");
    EXPECT_TRUE(settings_.SetDouble("d", 0.25));
    double real = 0;
    ASSERT_TRUE(settings_.GetDouble("D", real));
    EXPECT_EQ(real, 0.25);
}

TEST_F(SettingManagerTest, RvalueKeysAreLowerCasedInPlace) {
    ASSERT_TRUE(settings_.SetBool("flag", true));
    std::string key = "FLAG";
    bool value = false;
    EXPECT_TRUE(settings_.GetBool(std::move(key), value));
    EXPECT_EQ(key, "flag");  // NOLINT(bugprone-use-after-move): reads lower-case the caller's key
}

TEST_F(SettingManagerTest, UninitializeEmptiesEveryLayerAndRestartsIds) {
    AddOverlay("a=1\n");
    AddOverlay("b=1\n");
    ASSERT_TRUE(settings_.SetInt("c", 1));
    ASSERT_TRUE(settings_.Uninitialize());
    int value = 0;
    EXPECT_FALSE(settings_.GetInt("a", value));
    EXPECT_FALSE(settings_.GetInt("c", value));
    EXPECT_EQ(AddOverlay("d=1\n"), 1);
}

TEST(SettingManagerLifeCycle, InitializeNeedsAnInitialisedParser) {
    SettingParser parser;
    SettingManager settings(parser);
    EXPECT_FALSE(settings.Initialize());
    ASSERT_TRUE(parser.Initialize());
    EXPECT_TRUE(settings.Initialize());
}

TEST_F(SettingManagerTest, ConcurrentReadersSeeEveryCompletedWrite) {
    AddOverlay("[Shared]\nbase=1\n");
    constexpr int kWriters = 4;
    constexpr int kWrites = 200;
    std::atomic<bool> readersFailed{false};
    std::atomic<int> writersDone{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                settings_.SetInt("writer" + std::to_string(w) + ".value", i);
                if (i % 50 == 0) AddOverlay("[Extra]\nw" + std::to_string(w) + "=" + std::to_string(i) + "\n");
            }
            ++writersDone;
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            while (writersDone.load() < kWriters) {
                int value = 0;
                if (!settings_.GetInt("shared.base", value) || value != 1) readersFailed = true;
                SettingManager::IntMap extra;
                settings_.GetIntsByPrefix("extra", extra);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(readersFailed);
    for (int w = 0; w < kWriters; ++w) {
        int value = 0;
        ASSERT_TRUE(settings_.GetInt("writer" + std::to_string(w) + ".value", value));
        EXPECT_EQ(value, kWrites - 1);
    }
}

}  // namespace
