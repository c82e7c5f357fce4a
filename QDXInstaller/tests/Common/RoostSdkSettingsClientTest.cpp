/*
 * Runs the installer's settings calls through RoostSdkSettingsClient and the ctp library to a fake
 * settings service. The fixture registers a factory that builds such a client, and a
 * RoostClientInitializer in the test makes it current. The first test follows reads, writes, a
 * deletion and the launch message to the service and inspects the requests it received. The others
 * call the settings client without RoostClient, to check error codes and the behaviour once the
 * service has stopped.
 */
#include "QDXInstaller/src/Common/RoostClient.h"
#include "QDXInstaller/src/Common/RoostClientInitializer.h"
#include "QDXInstaller/src/Common/RoostSdkSettingsClient.h"
#include "QDXInstaller/src/Common/SettingsServiceConnector.h"

#include "roost-sdk/ctp/client_instance.h"
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/ctp/framework_error.h"
#include "roost-sdk/ctp/message_format.h"
#include "roost-sdk/testing/fake_settings_service.h"

#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace roost_sdk_settings_client_test {
namespace {

using ctp::testing::fake_settings_service;
using ctp::testing::stored_setting;
using Installer::RoostClient;
using Installer::RoostClientInitializer;
using Installer::RoostSdkSettingsClient;
using Installer::SettingsServiceConnector;

// Shortens the retry interval to 20 ms and the teardown bound to 200 ms so that tests spend little
// time waiting on the connection. The caller owns the result and hands it on to a
// RoostSdkSettingsClient.
std::unique_ptr<ctp::external_client_impl> QuickClient() {
    ctp::detail::com_connection_options options;
    options.retry_interval = std::chrono::milliseconds(20);
    options.teardown_bound = std::chrono::milliseconds(200);
    return std::make_unique<ctp::external_client_impl>(0x0000CD0000000000ull, options);
}

// Builds a text setting with two bytes per character, low byte first and no terminator: "trial"
// becomes 10 bytes, starting with 0x74, 0x00. Only the low 16 bits of each character are kept, so
// the text must fit in single 16-bit units.
stored_setting Text(const std::wstring& text) {
    stored_setting setting;
    setting.kind = ctp::framework::v1::setting_kind_text;
    for (const wchar_t unit : text) {
        setting.bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        setting.bytes.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
    }
    return setting;
}

// The connector hands out the library's client (on a quick connection for the test); the entry's initializer
// keeps it current as it does in `install`.
class RoostSdkSettingsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        SettingsServiceConnector::Register(
            [] { return std::make_shared<RoostSdkSettingsClient>(QuickClient()); });
    }
    void TearDown() override { SettingsServiceConnector::Register(nullptr); }

    // As a member it is built before SetUp and destroyed after TearDown, so it outlives the
    // services and clients that the test bodies create.
    platform::testing::TestMachineRoot root_;
};

TEST_F(RoostSdkSettingsClientTest, ProductSettingsReachTheServiceWithTheInstallersOptions) {
    // Declared outside the block below so that it outlives the initializer and can still be
    // questioned after the client has gone.
    fake_settings_service service;
    service.put_setting(L"subscription_flow", Text(L"trial"));
    service.put_setting(L"framework.product_version", Text(L"25.1.0.1"));
    {
        RoostClientInitializer initializer;
        ASSERT_TRUE(initializer.HasClient());
        // The initializer also sets the library's own current client, not just the connector's.
        EXPECT_NE(ctp::current_client(), nullptr);
        RoostClient client;
        std::wstring version;
        ASSERT_FALSE(client.GetSetting(L"framework.product_version", version));
        EXPECT_EQ(version, L"25.1.0.1");
        ASSERT_FALSE(client.WriteSettings({{L"product_acquisition_flow", L"over_install"},
                                           {L"over_install_date_time", L"2026-12-14 10:00:00.0"},
                                           {L"subscription_flow", L""}}));
        EXPECT_TRUE(client.LaunchProductUI());
    }
    // The instance ends with the initializer.
    EXPECT_EQ(ctp::current_client(), nullptr);

    const auto settings = service.settings();
    // The setting was stored before the client started, so its absence shows that the empty value
    // was carried out as a deletion.
    EXPECT_EQ(settings.count(L"subscription_flow"), 0u);
    ASSERT_EQ(settings.count(L"product_acquisition_flow"), 1u);
    // Compares raw bytes, so the client's encoding has to agree with Text, including byte order
    // and the lack of a terminator.
    EXPECT_EQ(settings.at(L"product_acquisition_flow").bytes, Text(L"over_install").bytes);
    ASSERT_EQ(settings.count(L"over_install_date_time"), 1u);

    std::vector<std::wstring> published;
    for (const auto& request : service.requests()) {
        if (request.type == ctp::detail::client_set_setting) {
            // Stops the test before the index below could read past the end of a short payload.
            ASSERT_GE(request.payload.size(), 12u);
            EXPECT_EQ(request.payload[4], RoostSdkSettingsClient::kWriteOptions);  // the write's option value
        } else if (request.type == ctp::detail::client_publish) {
            published.push_back(request.topic);
        }
    }
    // Comparing the whole list also proves that the launch message was published exactly once.
    EXPECT_EQ(published, std::vector<std::wstring>{RoostClient::kLaunchTopic});
}

TEST_F(RoostSdkSettingsClientTest, ServiceAnswersComeBackAsTheirCodes) {
    fake_settings_service service;
    // Built directly, with no initializer or connector, so the codes are seen just as this class
    // returns them.
    RoostSdkSettingsClient client(QuickClient());
    client.SetDefaultTimeout(std::chrono::seconds(10));
    std::wstring value = L"unchanged";
    EXPECT_EQ(client.GetString(L"absent", value), ctp::to_error_code(ctp::framework_error::not_found));
    EXPECT_EQ(value, L"unchanged");
    EXPECT_EQ(client.Remove(L"absent"), ctp::to_error_code(ctp::framework_error::not_found));
    // An empty string is a stored value, not an absence: the read succeeds and replaces
    // "unchanged" with "". Blanking out a setting that cannot be removed relies on this
    // difference.
    EXPECT_FALSE(client.SetString(L"empty", L""));
    EXPECT_FALSE(client.GetString(L"empty", value));
    EXPECT_EQ(value, L"");
    // The same client has just completed a write and a read, so this code comes from the
    // 65536-character payload and not from a lost connection.
    EXPECT_EQ(client.Publish(L"t", std::wstring(65536, L'x')),
              ctp::to_error_code(ctp::framework_error::invalid_argument));
}

TEST_F(RoostSdkSettingsClientTest, WithoutAServiceTheWritesFail) {
    fake_settings_service service("settings.sock", true);
    // The service is stopped before the initializer runs, yet HasClient is true: having a client
    // doesn't mean that a service answers.
    service.stop();
    RoostClientInitializer initializer;
    ASSERT_TRUE(initializer.HasClient());
    // Keeps the two calls below from waiting long for an answer. It has to follow the initializer,
    // which is what makes a current client available.
    ctp::current_client()->set_default_timeout(50);
    std::wstring value;
    // EXPECT_TRUE on an error_code means that some error came back; which one is left open.
    EXPECT_TRUE(SettingsServiceConnector::Current()->GetString(L"product_acquisition_flow", value));
    EXPECT_TRUE(SettingsServiceConnector::Current()->SetString(L"product_acquisition_flow", L"x"));
}

}  // namespace
}  // namespace roost_sdk_settings_client_test
