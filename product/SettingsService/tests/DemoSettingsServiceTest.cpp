/*
 * Tests the settings store's encoding by itself, then the settings service through client
 * connections: twice with the service inside the test process, and once as a separate program that
 * is started and stopped twice. The fixture holds a machine root for the test and registers the
 * service's class before the body runs, which has to come before the first client is made. Where
 * the service runs in the test process it is declared before the clients, so the clients are
 * destroyed first.
 */
#include "product/SettingsService/src/DemoSettingsService.h"
#include "product/SettingsService/src/DemoSettingsStore.h"

#include "roost-sdk/ctp/com_connection.h"
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/ctp/framework_error.h"

#include "platform/com/ComActivation.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>

namespace demo_settings_service_test {
namespace {

// SetUp spells the same name as a wide literal. The two must change together, or the class would
// be registered under a socket the service does not listen on.
constexpr const char* kSocket = "qdx-demo-settings";

// Widens one char at a time, which is right for ASCII text such as a version number; a UTF-8
// sequence would become one wide character per byte.
std::wstring platform_wide(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

// The short retry interval matters when a client is made before the service listens, as in the
// test that starts the installed program.
ctp::detail::com_connection_options QuickOptions() {
    ctp::detail::com_connection_options options;
    options.retry_interval = std::chrono::milliseconds(20);
    return options;
}

class DemoSettingsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // unregistered class.
        ASSERT_EQ(platform::RegisterLocalServerClass(ctp::detail::settings_service_class, L"qdx-demo-settings"),
                  platform::ERROR_SUCCESS);
    }
    std::unique_ptr<ctp::external_client_impl> Client() {
        auto client = std::make_unique<ctp::external_client_impl>(0x0000120000000000ull, QuickOptions());
        client->set_default_timeout(10'000);
        return client;
    }
    std::filesystem::path DataFolder() const { return root_.Path() / "var/lib/Corvane/QDX"; }

    // As a member it exists before SetUp registers the class, and it outlives the services and
    // clients, which are locals of the test bodies.
    platform::testing::TestMachineRoot root_;
};

TEST(DemoSettingsStore, EncodingRoundTripsAndRefusesForeignFiles) {
    // The samples cover a one-character text ('x', 0 is one UTF-16 unit, low byte first), a name
    // outside ASCII, an eight-byte number and a text without bytes.
    std::map<std::wstring, QdxDemo::StoredSetting> settings = {
        {L"a", {2, {'x', 0}}}, {L"n\u00e9", {1, {1, 2, 3, 4, 5, 6, 7, 8}}}, {L"empty", {2, {}}}};
    const auto bytes = QdxDemo::DemoSettingsStore::Encode(settings);
    std::map<std::wstring, QdxDemo::StoredSetting> decoded;
    ASSERT_TRUE(QdxDemo::DemoSettingsStore::Decode(bytes, decoded));
    EXPECT_EQ(decoded, settings);
    // One byte too few, one byte too many and a two-byte file must each be refused, so Decode has
    // to account for the exact length. What a refused Decode leaves in `decoded` is not checked.
    auto cut = bytes;
    cut.pop_back();
    EXPECT_FALSE(QdxDemo::DemoSettingsStore::Decode(cut, decoded));
    auto extra = bytes;
    extra.push_back(0);
    EXPECT_FALSE(QdxDemo::DemoSettingsStore::Decode(extra, decoded));
    EXPECT_FALSE(QdxDemo::DemoSettingsStore::Decode({'n', 'o'}, decoded));
}

TEST_F(DemoSettingsServiceTest, ServesSettingsVersionAndLaunchAndKeepsThemInARootOnlyFile) {
    // Declared before the service because its launch callback captures both by reference; they
    // must outlive it.
    std::mutex mutex;
    std::vector<std::wstring> launches;
    std::error_code error;
    QdxDemo::DemoSettingsServiceOptions options;
    options.socketName = kSocket;
    options.fallbackVersion = L"9.8.7.6";
    auto service = QdxDemo::DemoSettingsService::Start(
        options,
        [&](const std::wstring& payload) {
            std::scoped_lock lock(mutex);
            launches.push_back(payload);
        },
        error);
    ASSERT_TRUE(service) << error.message();
    auto client = Client();
    auto& settings = client->settings();
    EXPECT_EQ(settings.set_string(L"product_acquisition_flow", L"silent", 20), ctp::to_error_code(0));
    EXPECT_EQ(settings.get_wstring(L"product_acquisition_flow").value, L"silent");
    // Nothing in this test sets this name, so the answer has to be the fallback version from the
    // options.
    const auto version = settings.get_wstring(L"framework.product_version");
    EXPECT_EQ(version.error, ctp::to_error_code(0));
    EXPECT_EQ(version.value, L"9.8.7.6");
    // Reading and removing a missing setting must both reach the client as not_found, although the
    // store itself reports no_such_file_or_directory for the removal.
    EXPECT_EQ(settings.get_wstring(L"subscription_flow").error,
              ctp::to_error_code(ctp::framework_error::not_found));
    EXPECT_EQ(settings.remove(L"subscription_flow", 20), ctp::to_error_code(ctp::framework_error::not_found));
    ASSERT_TRUE(client->publish(L"qdxui.launch", L"{\"source\":\"installer\"}").has_value());
    {
        // There is no wait here: the test expects the callback to have run by the time publish
        // returns. The lock covers a callback made on another thread.
        std::scoped_lock lock(mutex);
        EXPECT_EQ(launches, (std::vector<std::wstring>{L"{\"source\":\"installer\"}"}));
    }
    // The file exists by now because the store writes it before a set is answered. The mask keeps
    // the nine permission bits, which must be exactly 0600.
    const auto file = DataFolder() / QdxDemo::DemoSettingsStore::kFileName;
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DemoSettingsServiceTest, ChangedSettingsReachRegisteredClients) {
    std::error_code error;
    QdxDemo::DemoSettingsServiceOptions options;
    options.socketName = kSocket;
    auto service = QdxDemo::DemoSettingsService::Start(options, nullptr, error);
    ASSERT_TRUE(service) << error.message();
    auto watcher = Client();
    std::latch heard(1);
    std::wstring change;
    auto listener = watcher->listen_event(L"framework.setting_changed", [&](std::wstring_view, auto data) {
        // The string is written before the count down, so the test may read it after wait()
        // without a lock. The latch counts one event, so the test makes a single change.
        for (const auto& e : data) change = std::wstring(e.name) + L"=" + std::wstring(e.value);
        heard.count_down();
    });
    ASSERT_TRUE(listener.has_value());
    // Listener first, then registration, then the write: in any other order the change could pass
    // before the watcher is ready for it.
    const std::wstring_view all[] = {L"*"};
    ASSERT_TRUE(watcher->register_for_setting_changes(all).has_value());
    auto writer = Client();
    EXPECT_EQ(writer->settings().set_string(L"over_install_date_time", L"2026-12-14", 20), ctp::to_error_code(0));
    heard.wait();
    EXPECT_EQ(change, L"over_install_date_time=2026-12-14");
}

TEST_F(DemoSettingsServiceTest, InstalledProgramServesRootCallersAndKeepsSettingsAcrossRestarts) {
    // Runs one whole life of the program: start, body, SIGTERM, exit. The inner block destroys the
    // client before the signal is sent, and the program must then end by itself with code 0 within
    // 30 seconds.
    const auto run = [&](const std::function<void(ctp::external_client_impl&)>& body) {
        std::error_code error;
        platform::ProcessOptions options;
        platform::Process service = platform::Process::Start(QDX_DEMO_SETTINGS_PROGRAM, options, error);
        ASSERT_TRUE(service.IsValid()) << error.message();
        {
            auto client = Client();  // connects as soon as the service listens
            body(*client);
        }
        ASSERT_TRUE(service.SendSignal(SIGTERM));
        const auto ended = service.Wait(std::chrono::seconds(30));
        EXPECT_EQ(ended.status, platform::ProcessWaitStatus::Finished);
        EXPECT_EQ(ended.exitCode, 0);
    };
    run([](ctp::external_client_impl& client) {
        EXPECT_EQ(client.settings().set_string(L"product_acquisition_flow", L"silent", 20), ctp::to_error_code(0));
        EXPECT_EQ(client.settings().get_wstring(L"framework.product_version").value, platform_wide(QDX_DEMO_VERSION));
    });
    // The second run is a new process under the same machine root, so "silent" can only come from
    // what the first run stored.
    run([](ctp::external_client_impl& client) {
        EXPECT_EQ(client.settings().get_wstring(L"product_acquisition_flow").value, L"silent");
    });
}

}  // namespace
}  // namespace demo_settings_service_test
