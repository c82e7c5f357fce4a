#include "InstallCore/src/Utility/Registry/RegistryString.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <ostream>
#include <algorithm>
#include <memory>
#include <string>

namespace {

using InstallCore::CRegKey;
using platform::DWORD;
using platform::LSTATUS;

constexpr wchar_t kKeyPath[] = L"Software\\QdxRegistryStringTest";

// The real store underneath; only the calls are counted.
class CountingImpl : public InstallCore::internal::CRegKeyImpl {
public:
    LSTATUS QueryValue(const wchar_t* name, DWORD* type, void* data, DWORD* bytes) override {
        ++queries;
        return CRegKeyImpl::QueryValue(name, type, data, bytes);
    }
    int queries = 0;
};

class RegistryStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        CRegKey writer;
        ASSERT_EQ(writer.Create(platform::HKEY_LOCAL_MACHINE, kKeyPath, nullptr, 0, platform::KEY_ALL_ACCESS), 0);
        ASSERT_EQ(writer.SetDWORDValue(L"number", 1), 0);
        ASSERT_EQ(writer.SetStringValue(L"expand", L"%TEMP%\\x", platform::REG_EXPAND_SZ), 0);
        impl_ = std::make_shared<CountingImpl>();
        key_ = std::make_unique<CRegKey>(impl_);
        ASSERT_EQ(key_->Open(platform::HKEY_LOCAL_MACHINE, kKeyPath, platform::KEY_ALL_ACCESS), 0);
    }

    void WriteString(const wchar_t* name, const std::wstring& text) {
        ASSERT_EQ(key_->SetStringValue(name, text.c_str()), 0);
    }

    platform::testing::TestMachineRoot machine_;
    std::shared_ptr<CountingImpl> impl_;
    std::unique_ptr<CRegKey> key_;
};

struct GrowthCase {
    const char* name;
    std::size_t length;       // characters of the stored value, NUL not counted
    std::size_t initialSize;
    bool succeeds;
    int queries;              // the first read plus every retry
};

void PrintTo(const GrowthCase& row, std::ostream* out) { *out << row.name; }

class RegistryStringGrowth : public RegistryStringTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(RegistryStringGrowth, GrowsByTheInitialSizeUpTo4096Characters) {
    const GrowthCase& row = GetParam();
    std::wstring stored(row.length, L'v');
    for (std::size_t i = 0; i < stored.size(); i += 7) stored[i] = static_cast<wchar_t>(L'a' + i % 26);
    WriteString(L"text", stored);

    std::wstring text = L"unchanged";
    EXPECT_EQ(InstallCore::ReadRegistryString(*key_, L"text", row.initialSize, text), row.succeeds);
    EXPECT_EQ(impl_->queries, row.queries);
    EXPECT_EQ(text, row.succeeds ? stored : std::wstring(L"unchanged"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryStringGrowth,
    ::testing::Values(GrowthCase{"Empty", 0, 128, true, 1}, GrowthCase{"FitsFirstBuffer", 127, 128, true, 1},
                      GrowthCase{"NulNeedsOneRetry", 128, 128, true, 2},
                      GrowthCase{"ThousandAfterSevenRetries", 1000, 128, true, 8},
                      GrowthCase{"PathSizedStart", 1000, 260, true, 4},
                      GrowthCase{"LargestThatFits", 4095, 128, true, 32},
                      GrowthCase{"PathSizedStartReachesTheCap", 4095, 260, true, 16},
                      GrowthCase{"OneTooLong", 4096, 128, false, 32},
                      GrowthCase{"FiveThousandFails", 5000, 128, false, 32}),
    [](const ::testing::TestParamInfo<GrowthCase>& info) { return std::string(info.param.name); });

TEST_F(RegistryStringTest, FailuresLeaveTheTextAndGiveAnEmptyValue) {
    std::wstring text = L"unchanged";
    EXPECT_FALSE(InstallCore::ReadRegistryString(*key_, L"missing", 128, text));
    EXPECT_FALSE(InstallCore::ReadRegistryString(*key_, L"number", 128, text));
    EXPECT_EQ(text, L"unchanged");
    EXPECT_EQ(InstallCore::GetRegistryStringValue(*key_, L"missing", 128), L"");
    EXPECT_EQ(InstallCore::GetRegistryStringValue(*key_, L"number", 260), L"");

    CRegKey closed;
    EXPECT_FALSE(InstallCore::ReadRegistryString(closed, L"expand", 128, text));
    EXPECT_EQ(text, L"unchanged");
}

TEST_F(RegistryStringTest, ExpandableTextIsReadAsStored) {
    EXPECT_EQ(InstallCore::GetRegistryStringValue(*key_, L"expand", 128), L"%TEMP%\\x");
}

TEST_F(RegistryStringTest, AnInitialSizeOfZeroOnlyAsksForTheSize) {
    std::wstring text = L"unchanged";
    EXPECT_TRUE(InstallCore::ReadRegistryString(*key_, L"expand", 0, text));
    EXPECT_EQ(text, L"unchanged");
    EXPECT_EQ(impl_->queries, 1);
}

// The failure line is verbose: it appears only once verbose logging is on, with the value name and the error.
TEST(RegistryStringLog, AFailedReadIsLoggedAtVerboseLevel) {
    InstallCore::testing::ThresholdGuard thresholds;
    InstallCore::testing::LoggedSession log;
    ASSERT_EQ(log.StartResult(), platform::ERROR_SUCCESS);
    CRegKey key;
    ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, kKeyPath, nullptr, 0, platform::KEY_ALL_ACCESS), 0);
    ASSERT_EQ(key.SetStringValue(L"text", std::wstring(5000, L'x').c_str()), 0);

    std::wstring text = L"unchanged";
    EXPECT_FALSE(InstallCore::ReadRegistryString(key, L"text", 128, text));
    log_enable_verbose();
    EXPECT_FALSE(InstallCore::ReadRegistryString(key, L"text", 128, text));
    EXPECT_FALSE(InstallCore::ReadRegistryString(key, L"missing", 260, text));
    EXPECT_EQ(text, L"unchanged");

    std::vector<std::string> lines;
    for (const auto& event : log.Events()) {
        if (event.message.starts_with("Couldn't retrieve")) {
            EXPECT_EQ(event.level, 1) << event.message;
            lines.push_back(event.message);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Couldn't retrieve registry value \"text\". Error: 234",
                                               "Couldn't retrieve registry value \"missing\". Error: 2"}));
}

}  // namespace
