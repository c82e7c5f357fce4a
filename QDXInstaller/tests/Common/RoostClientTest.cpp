/*
 * Drives RoostClient against an in-memory service and judges it by the calls recorded, the
 * settings left behind and the lines logged. The fixture registers a factory with
 * SettingsServiceConnector and then creates a RoostClientInitializer, which makes the service
 * current for the client's calls. The last two tests do without the fixture: one runs with no
 * connector registered, the other checks how long a client stays current. The connector is
 * process-wide state, so tests that register a service clear it again.
 */
#include "QDXInstaller/src/Common/RoostClient.h"
#include "QDXInstaller/src/Common/RoostClientInitializer.h"
#include "QDXInstaller/src/Common/SettingsServiceConnector.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "core_tech/error_category.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace roost_client_test {
namespace {

using Installer::ISettingsServiceClient;
using Installer::RoostClient;
using Installer::RoostClientInitializer;
using Installer::SettingsServiceConnector;

// The numbers matter beyond equality: the log lines expected below contain the value, as in
// "Error: 2 (".
const std::error_code kRefused = core_tech::v1::make_win32_error(5);
const std::error_code kNotFound = core_tech::v1::make_win32_error(2);

// The product's settings in memory, with the answers a test wants to fail; every call is recorded.
class FakeService : public ISettingsServiceClient {
public:
    void SetDefaultTimeout(std::chrono::milliseconds timeout) override {
        calls.push_back(L"timeout " + std::to_wstring(timeout.count()));
    }
    // Writes to value only when the name is found, so a caller's variable survives a failed read.
    std::error_code GetString(const std::wstring& name, std::wstring& value) override {
        calls.push_back(L"get " + name);
        const auto found = settings.find(name);
        if (found == settings.end()) return kNotFound;
        value = found->second;
        return {};
    }
    // A missing name and a refused removal return the same code, so a caller can tell them apart
    // only by reading the setting afterwards.
    std::error_code Remove(const std::wstring& name) override {
        calls.push_back(L"remove " + name);
        if (refuseRemoval.count(name) != 0 || settings.count(name) == 0) return kRefused;
        settings.erase(name);
        return {};
    }
    // The call is recorded before the refusal is decided, so a failed write shows up in calls but
    // not in settings.
    std::error_code SetString(const std::wstring& name, const std::wstring& value) override {
        calls.push_back(L"set " + name + L"=" + value);
        if (refuseWrite.count(name) != 0) return kRefused;
        settings[name] = value;
        return {};
    }
    std::error_code Publish(const std::wstring& topic, const std::wstring& payload) override {
        calls.push_back(L"publish " + topic + L" " + payload);
        return publishResult;
    }

    std::map<std::wstring, std::wstring> settings;
    std::set<std::wstring> refuseRemoval;
    std::set<std::wstring> refuseWrite;
    // Default-constructed, which means success, until a test assigns an error.
    std::error_code publishResult;
    std::vector<std::wstring> calls;
};

// The service registered for one test, the process left without one afterwards.
class RoostClientTest : public ::testing::Test {
protected:
    // The factory has to be registered before the initializer is built, which is why initializer_
    // is an optional filled in here. The lambda holds its own reference to the fake. client_ is
    // already constructed when this body runs, so it must find the service at call time and not at
    // construction.
    RoostClientTest() {
        SettingsServiceConnector::Register([service = service_] { return service; });
        initializer_.emplace();
    }
    // The initializer goes first, while the connector is still registered, and only then is the
    // registration cleared.
    ~RoostClientTest() override {
        initializer_.reset();
        SettingsServiceConnector::Register(nullptr);
    }
    // Matches a whole message, so a line with extra text at its end doesn't count.
    bool Logged(const std::string& message) {
        const auto messages = log_.Messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    // Drops the timeout calls so that tests can compare just the operations they caused. It works
    // on a copy, which leaves the full record for the test that checks the timeout itself.
    std::vector<std::wstring> ServiceCalls() const {
        std::vector<std::wstring> calls = service_->calls;
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::wstring& call) { return call.rfind(L"timeout", 0) == 0; }),
                    calls.end());
        return calls;
    }

    InstallCore::testing::LoggedSession log_;
    std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
    std::optional<RoostClientInitializer> initializer_;
    RoostClient client_;
};

TEST_F(RoostClientTest, WritesAndDeletesInOrder) {
    service_->settings[L"b"] = L"old";
    // An empty value asks for deletion, so "b" leads to a remove and not a set. EXPECT_FALSE on an
    // error_code means there was no error.
    EXPECT_FALSE(client_.WriteSettings({{L"a", L"1"}, {L"b", L""}, {L"c", L"2"}}));
    EXPECT_EQ(ServiceCalls(), (std::vector<std::wstring>{L"set a=1", L"remove b", L"set c=2"}));
    EXPECT_EQ(service_->settings, (std::map<std::wstring, std::wstring>{{L"a", L"1"}, {L"c", L"2"}}));
    // The timeout has to be set before the first operation, so it is the first call on record.
    EXPECT_EQ(service_->calls.front(), L"timeout 2000");
}

TEST_F(RoostClientTest, DeletingASettingTheProductDoesNotHaveIsNoFailure) {
    EXPECT_FALSE(client_.WriteSettings({{L"absent", L""}}));
    // The fake refuses to remove a name it doesn't hold, and the read that follows returns
    // kNotFound. That shows the setting is already gone, so the result is success and no blank
    // value is written.
    EXPECT_EQ(ServiceCalls(), (std::vector<std::wstring>{L"remove absent", L"get absent"}));
    EXPECT_TRUE(Logged("Failed to delete product setting: absent"));
    EXPECT_TRUE(Logged("Couldn't get product setting 'absent'. Error: 2 (" + kNotFound.message() +
                       "). Assume setting doesn't exist"));
}

TEST_F(RoostClientTest, ASettingThatRefusesRemovalIsBlankedOut) {
    service_->settings[L"kept"] = L"value";
    service_->refuseRemoval.insert(L"kept");
    EXPECT_FALSE(client_.WriteSettings({{L"kept", L""}}));
    // Here the read succeeds, so the setting still exists, and an empty string is written as the
    // fallback for the failed removal.
    EXPECT_EQ(ServiceCalls(), (std::vector<std::wstring>{L"remove kept", L"get kept", L"set kept="}));
    EXPECT_EQ(service_->settings[L"kept"], L"");
    EXPECT_TRUE(Logged("Unable to remove, blank out setting instead: kept"));
}

TEST_F(RoostClientTest, TheFirstFailedWriteEndsTheCall) {
    service_->refuseWrite.insert(L"b");
    const std::error_code result = client_.WriteSettings({{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}});
    EXPECT_EQ(result, kRefused);
    // "c" is never attempted after "b" fails, and "a" keeps its new value: the writes before a
    // failure are not rolled back.
    EXPECT_EQ(ServiceCalls(), (std::vector<std::wstring>{L"set a=1", L"set b=2"}));
    EXPECT_EQ(service_->settings.count(L"a"), 1u);
    EXPECT_TRUE(Logged("Failed to set product setting: b. Value: 2"));
}

// A write that fails part-way says which settings the product got and which it did not.
TEST_F(RoostClientTest, AWriteThatFailsPartWayLogsWhatWasWrittenAndWhatWasNot) {
    struct Case {
        const wchar_t* refused;
        const char* logged;
    };
    for (const Case& item : {Case{L"c", "Product settings written: a, b; not written: c"},
                             Case{L"b", "Product settings written: a; not written: b, c"},
                             Case{L"a", "Product settings written: none; not written: a, b, c"}}) {
        // Assignment replaces the refusal from the previous round. Settings and messages do carry
        // over, but each round expects a different line. With "b" refused, "a" is listed as
        // written, while "b" and the untried "c" are listed as not written.
        service_->refuseWrite = {item.refused};
        EXPECT_EQ(client_.WriteSettings({{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}}), kRefused);
        EXPECT_TRUE(Logged(item.logged)) << item.logged;
    }
}

TEST_F(RoostClientTest, GetSettingLeavesTheValueAloneOnFailure) {
    service_->settings[L"there"] = L"text";
    std::wstring value = L"unchanged";
    EXPECT_EQ(client_.GetSetting(L"missing", value), kNotFound);
    EXPECT_EQ(value, L"unchanged");
    // Unlike the read made after a failed removal, a plain read logs no assumption that the
    // setting doesn't exist; the exact match would catch the extra words.
    EXPECT_TRUE(Logged("Couldn't get product setting 'missing'. Error: 2 (" + kNotFound.message() + ")"));
    EXPECT_FALSE(client_.GetSetting(L"there", value));
    EXPECT_EQ(value, L"text");
}

TEST_F(RoostClientTest, LaunchPublishesTheMessageAndReportsAFailure) {
    // LaunchProductUI returns a bool, so true is success here, the reverse of the error_code
    // results above.
    EXPECT_TRUE(client_.LaunchProductUI());
    EXPECT_EQ(ServiceCalls(), (std::vector<std::wstring>{L"publish qdxui.launch {\"source\":\"installer\"}"}));
    EXPECT_TRUE(Logged("Successfully published launch UI message"));
    service_->publishResult = core_tech::v1::make_win32_error(1460);  // the service did not answer in time
    EXPECT_FALSE(client_.LaunchProductUI());
    EXPECT_TRUE(Logged("Failed to publish launch UI message. Error: " + service_->publishResult.message()));
}

// The installer as it ships until the settings-service client registers its connector.
TEST(RoostClientWithoutService, EveryCallFailsAtOnce) {
    InstallCore::testing::LoggedSession log;
    // Cleared explicitly so that the outcome doesn't depend on what ran earlier in the process.
    SettingsServiceConnector::Register(nullptr);
    RoostClientInitializer initializer;
    EXPECT_FALSE(initializer.HasClient());
    EXPECT_EQ(SettingsServiceConnector::Current(), nullptr);
    RoostClient client;
    std::wstring value = L"unchanged";
    const std::error_code read = client.GetSetting(L"name", value);
    EXPECT_EQ(read, core_tech::v1::make_win32_error(1722));
    EXPECT_EQ(value, L"unchanged");
    EXPECT_EQ(client.WriteSettings({{L"a", L"1"}}), core_tech::v1::make_win32_error(1722));
    EXPECT_FALSE(client.LaunchProductUI());
    const auto messages = log.Messages();
    // One line is expected for the initializer and the three failing calls together, so a missing
    // service doesn't fill the log with repeats.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
                  return message.rfind("Failed to create ctp::client_instance. Error: ", 0) == 0;
              }),
              1);
}

TEST(RoostClientLifetime, TheInitializerMakesItsClientCurrentUntilItGoes) {
    InstallCore::testing::LoggedSession log;
    auto service = std::make_shared<FakeService>();
    SettingsServiceConnector::Register([service] { return service; });
    {
        RoostClientInitializer initializer;
        EXPECT_TRUE(initializer.HasClient());
        EXPECT_EQ(SettingsServiceConnector::Current(), service);
    }
    // The factory is still registered at this point, so it is the end of the initializer that
    // clears the current client, not a change of registration.
    EXPECT_EQ(SettingsServiceConnector::Current(), nullptr);
    SettingsServiceConnector::Register(nullptr);
}

}  // namespace
}  // namespace roost_client_test
