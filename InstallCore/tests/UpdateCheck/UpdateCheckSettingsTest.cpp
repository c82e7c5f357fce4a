/*
 * Checks how UpdateCheck uses its settings store and what it puts into a request, without any
 * network. It is built with two doubles: a connection that records hosts and paths and gives one
 * fixed reply, and a registry store that can be told to fail its next opens or writes. The tests
 * fill the registry directly, call a save or request method, and then look at the raw stored
 * bytes, the number of opens or the recorded path. The doubles keep their counters and lists for
 * the whole of a test, so later steps have to reset them or allow for earlier calls.
 */
#include "InstallCore/src/UpdateCheck/RegistrySettings.h"
#include "InstallCore/src/UpdateCheck/UpdateCheck.h"

#include "InstallCore/tests/Utility/Registry/RegistryTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace update_check_settings_test {
namespace {

using InstallCore::UpdateCheck;
using InstallCore::UpdateParameters;

constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";
constexpr const wchar_t* kSettingsKey = L"Software\\Corvane\\QDX\\Update";

// Answers every request with one reply and keeps the paths it was asked for.
class RecordingComm : public InstallCore::IComm {
public:
    bool SetupConnection(const std::wstring& host) override {
        hosts.push_back(host);
        return true;
    }
    bool SendReceive(const std::wstring&, const std::wstring& path, const std::wstring&, const std::wstring&,
                     std::uint32_t& status, std::wstring& reply, std::uint32_t&) override {
        paths.push_back(path);
        status = 200;
        reply = L"<productresponse status=\"1\"/>";
        return true;
    }
    std::vector<std::wstring> hosts;
    std::vector<std::wstring> paths;
};

// The registry store, with a chosen number of failing opens and writes first.
class FlakySettings : public InstallCore::RegistrySettings {
public:
    bool Open(const std::wstring& subKey) override {
        ++opens;
        if (failingOpens > 0) {
            --failingOpens;
            return false;
        }
        return RegistrySettings::Open(subKey);
    }
    bool SetValue(const std::wstring& name, const std::wstring& value) override {
        if (failingWrites > 0) {
            --failingWrites;
            return false;
        }
        return RegistrySettings::SetValue(name, value);
    }
    int opens = 0;
    int failingOpens = 0;
    int failingWrites = 0;
};

// Returns the bytes with their terminator, so an empty text is two zero bytes and differs from a
// missing value, which gives nullopt.
std::optional<std::vector<std::uint8_t>> Stored(const wchar_t* name) {
    const auto value = registry_test::ReadRaw(kSettingsKey, name);
    if (!value || value->type != platform::REG_SZ) return std::nullopt;
    return value->data;
}

class UpdateCheckSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(check_.Init(kProductKey, true)); }

    void Store(const wchar_t* name, const std::u16string& text) {
        registry_test::WriteRaw(kSettingsKey, name, platform::REG_SZ, registry_test::Utf16Sz(text));
    }

    platform::testing::TestMachineRoot machine_;
    std::shared_ptr<RecordingComm> comm_ = std::make_shared<RecordingComm>();
    std::shared_ptr<FlakySettings> settings_ = std::make_shared<FlakySettings>();
    // Declared last because its initializer uses comm_ and settings_. The pointers are shared, so
    // a test can still steer and read the doubles while check_ uses them.
    UpdateCheck check_{comm_, settings_};
};

// No version is passed in, yet relver must exist afterwards as an empty text. The partner's name
// is not made up in the same way and stays missing.
TEST_F(UpdateCheckSettingsTest, OfflineInstallStoresAnEmptyReleaseVersion) {
    ASSERT_TRUE(check_.SaveOfflineInstallSettings(
        {{L"apps", L"qdx"}, {L"langid", L"en-US"}, {L"affid", L"5"}, {L"relname", L"Home"}}));
    EXPECT_EQ(Stored(L"relver"), registry_test::Utf16Sz(u""));
    EXPECT_EQ(Stored(L"relname"), registry_test::Utf16Sz(u"Home"));
    EXPECT_EQ(Stored(L"apps"), registry_test::Utf16Sz(u"qdx"));
    EXPECT_EQ(Stored(L"langid"), registry_test::Utf16Sz(u"en-US"));
    EXPECT_EQ(Stored(L"affid"), registry_test::Utf16Sz(u"5"));
    EXPECT_EQ(Stored(L"pt_relname"), std::nullopt);
}

TEST_F(UpdateCheckSettingsTest, OfflineInstallNeedsAllFourParameters) {
    EXPECT_FALSE(check_.SaveOfflineInstallSettings({{L"apps", L"qdx"}, {L"langid", L"en-US"}, {L"affid", L"5"}}));
    // The missing relname must be noticed before the store is touched: no open, and no key
    // created.
    EXPECT_EQ(settings_->opens, 0);
    EXPECT_FALSE(registry_test::KeyExists(kSettingsKey));
}

TEST_F(UpdateCheckSettingsTest, SwitchSkuWritesWhatItIsGivenAndClearsTheVersion) {
    Store(L"affid", u"old");
    Store(L"relver", u"1.0");
    ASSERT_TRUE(check_.SaveSwitchSkuSettings({{L"langid", L"fr-FR"}}));
    EXPECT_EQ(Stored(L"langid"), registry_test::Utf16Sz(u"fr-FR"));
    EXPECT_EQ(Stored(L"affid"), registry_test::Utf16Sz(u"old"));
    EXPECT_EQ(Stored(L"relver"), registry_test::Utf16Sz(u""));
    // Neither langid nor affid is given here, and apps alone is not enough for a switch.
    EXPECT_FALSE(check_.SaveSwitchSkuSettings({{L"apps", L"qdx"}}));
    // One failing open is enough to fail this save. A second attempt would have opened the store
    // and replaced "old" by "new".
    settings_->failingOpens = 1;
    EXPECT_FALSE(check_.SaveSwitchSkuSettings({{L"affid", L"new"}}));
    EXPECT_EQ(Stored(L"affid"), registry_test::Utf16Sz(u"old"));
}

TEST_F(UpdateCheckSettingsTest, FailedSaveIsTriedOnceMore) {
    const UpdateParameters offline{{L"apps", L"qdx"}, {L"langid", L"en-US"}, {L"affid", L"5"}, {L"relname", L"Home"}};
    // The first attempt opens the store and fails on its first write; the second opens it again
    // and writes everything, which makes two opens.
    settings_->failingWrites = 1;
    EXPECT_TRUE(check_.SaveOfflineInstallSettings(offline));
    EXPECT_EQ(settings_->opens, 2);
    EXPECT_EQ(Stored(L"apps"), registry_test::Utf16Sz(u"qdx"));

    // Reset so that the next count starts afresh. Two failing opens use up both attempts, and the
    // save must then give up without a third.
    settings_->opens = 0;
    settings_->failingOpens = 2;
    EXPECT_FALSE(check_.SaveInstallSettings());
    EXPECT_EQ(settings_->opens, 2);
}

TEST_F(UpdateCheckSettingsTest, UpdateRequestWithoutSettingsSendsNothing) {
    // Enough for one failed open in each of the two calls below.
    settings_->failingOpens = 2;
    EXPECT_EQ(check_.SendUpdateRequest(false, L"1"), InstallCore::kRequestNotServed);
    EXPECT_EQ(check_.SendUpdateRequest(L"1", L"en-US", L"1"), InstallCore::kRequestNotServed);
    EXPECT_TRUE(comm_->hosts.empty());
}

TEST_F(UpdateCheckSettingsTest, ReleaseVersionsAreLeftOutWhenAskedOrEmpty) {
    Store(L"relname", u"Home");
    Store(L"relver", u"1.0");
    Store(L"pt_relname", u"Partner");
    // Present but empty, so the first request must leave pt_relver out while still sending the
    // partner's name.
    Store(L"pt_relver", u"");
    EXPECT_EQ(check_.SendUpdateRequest(false, L"1"), InstallCore::kNoUpdateOffered);
    ASSERT_EQ(comm_->paths.size(), 1u);
    // The leading & matters: a bare search for relver would also match inside pt_relver.
    EXPECT_NE(comm_->paths[0].find(L"&relver=1.0"), std::wstring::npos);
    EXPECT_NE(comm_->paths[0].find(L"&pt_relname=Partner"), std::wstring::npos);
    EXPECT_EQ(comm_->paths[0].find(L"pt_relver"), std::wstring::npos);

    // Shares both doubles with check_, so its request becomes the second recorded path. With true
    // as the first argument, versions and the partner's name are dropped and relname stays.
    UpdateCheck fresh(comm_, settings_);
    ASSERT_TRUE(fresh.Init(kProductKey, true));
    EXPECT_EQ(fresh.SendUpdateRequest(true, L"1"), InstallCore::kNoUpdateOffered);
    ASSERT_EQ(comm_->paths.size(), 2u);
    EXPECT_EQ(comm_->paths[1].find(L"relver"), std::wstring::npos);
    EXPECT_EQ(comm_->paths[1].find(L"pt_relname"), std::wstring::npos);
    EXPECT_NE(comm_->paths[1].find(L"&relname=Home"), std::wstring::npos);
    // Without a ServiceUrl setting the request goes to the program's own host.
    EXPECT_EQ(comm_->hosts.back(), L"hearth.corvane.example");
}

TEST_F(UpdateCheckSettingsTest, ReleaseNamesAreEmptyUntilKnown) {
    // Filled beforehand, so the test can see that both texts are overwritten when no reply has
    // been received yet.
    std::wstring release = L"x";
    std::wstring partner = L"y";
    check_.GetReleaseNames(release, partner);
    EXPECT_EQ(release, L"");
    EXPECT_EQ(partner, L"");
}

}  // namespace
}  // namespace update_check_settings_test
