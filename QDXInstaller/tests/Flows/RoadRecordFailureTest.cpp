#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Common/RoostClientInitializer.h"
#include "QDXInstaller/src/Common/RoostSdkSettingsClient.h"
#include "QDXInstaller/src/Common/SettingsServiceConnector.h"
#include "QDXInstaller/src/Flows/SilentFlow.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/src/Installer/InstallRoadRecord.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "XmlUpdater/Signature/ScriptSigningKey.h"
#include "platform/registry/Registry.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/text/TextEncoding.h"
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/testing/fake_settings_service.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace road_record_failure_test {
namespace {

namespace fs = std::filesystem;
using Installer::InstallRoadRecord;

// Every key and value of HKLM in both views, as "view|key|value" -> "type:bytes in hex".
std::map<std::string, std::string> MachineRegistry() {
    std::map<std::string, std::string> found;
    const auto walk = [&found](auto& self, platform::REGSAM view, const std::wstring& path) -> void {
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path.c_str(), 0, platform::KEY_READ | view, &key) !=
            platform::ERROR_SUCCESS) {
            return;
        }
        const std::string place = std::to_string(view) + "|" + platform::WideToUtf8(path);
        found[place] = "key";
        for (platform::DWORD index = 0;; ++index) {
            wchar_t name[16384];
            platform::DWORD nameLength = 16384;
            platform::DWORD type = 0;
            std::vector<std::uint8_t> data(65536);
            platform::DWORD size = static_cast<platform::DWORD>(data.size());
            if (platform::RegEnumValue(key, index, name, &nameLength, nullptr, &type, data.data(), &size) !=
                platform::ERROR_SUCCESS) {
                break;
            }
            std::string text = std::to_string(type) + ":";
            for (platform::DWORD i = 0; i < size; ++i) {
                text += "0123456789abcdef"[data[i] >> 4];
                text += "0123456789abcdef"[data[i] & 15];
            }
            found[place + "|" + platform::WideToUtf8(std::wstring(name, nameLength))] = text;
        }
        std::vector<std::wstring> children;
        for (platform::DWORD index = 0;; ++index) {
            wchar_t name[256];
            platform::DWORD nameLength = 256;
            if (platform::RegEnumKeyEx(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
                platform::ERROR_SUCCESS) {
                break;
            }
            children.emplace_back(name, nameLength);
        }
        platform::RegCloseKey(key);
        for (const std::wstring& child : children) self(self, view, path.empty() ? child : path + L"\\" + child);
    };
    for (const platform::REGSAM view : {platform::KEY_WOW64_64KEY, platform::KEY_WOW64_32KEY}) walk(walk, view, L"");
    return found;
}

// Every entry below `folder` (none when it is missing).
std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().lexically_relative(folder).string());
    }
    return names;
}

// The silent flow with the offline product in a folder of the test, and the run's files in another.
class OfflineFlow : public Installer::SilentFlow {
public:
    OfflineFlow(Installer::ComponentManager& components, flow_test_support::Models& models,
                InstallCore::EventManager& events, fs::path product, fs::path cache)
        : SilentFlow(components, models.resources, models.settings, events), product_(std::move(product)),
          cache_(std::move(cache)) {}

protected:
    std::wstring ProductFolder() override { return product_.wstring(); }
    std::wstring CacheFolder() override { return cache_.wstring(); }

private:
    fs::path product_;
    fs::path cache_;
};

enum class Road { Install, OverInstall };

// The file that fills a full volume.
const std::string kFiller = "filler";

struct RecordCase {
    const char* name;
    Road road;
    int renameError;   // injected into the record's rename; 0: none
    bool fullVolume;   // the record's folder is a volume with no byte left
    int expectedCode;
    int cause;         // the errno of the record's failure
    int systemCode;    // what the failure's record gives for it
    const char* systemText;
};

void PrintTo(const RecordCase& row, std::ostream* out) { *out << row.name; }

// An installation whose road cannot be recorded never starts: the step fails with its result before the engine
// runs (or the installed product's settings are written), and nothing of the product or of HKLM changes. The rows
// without a failure show what the same step changes when the record is written.
class RoadRecordFailure : public ::testing::TestWithParam<RecordCase> {
protected:
    void SetUp() override {
        models_.settings.SetString("Installer.LanguageID", std::wstring(L"en-us"));
        models_.settings.SetString("Product.ReleaseName", std::wstring(L"QDX Home"));
        models_.settings.SetString("Product.AppID", std::wstring(L"qdx"));
        models_.settings.SetBool("Installer.OfflineMode", true);
        controller_ = std::make_unique<Installer::WebViewAppController>(models_.settings, models_.resources,
                                                                        checkpoints_);
        ASSERT_TRUE(controller_->Initialize());
    }
    void TearDown() override {
        InstallRoadRecord::FailRenameForTesting(0);
        controller_.reset();
    }

    fs::path Root() const { return log_.Root().Path(); }
    fs::path Installed() const { return Root() / "opt/Corvane/QDX"; }

    // The offline product's script: the product's folder, a file in it and where it lies in HKLM.
    fs::path WriteProduct() {
        std::string error;
        EXPECT_TRUE(signer_.Generate(error)) << error;
        const auto point = signer_.PublicPoint();
        platform::HKEY key = nullptr;
        EXPECT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, XMLUpdater::v3::NSignatureCheck::kScriptKeySettingKey,
                                           0, nullptr, 0, platform::KEY_SET_VALUE, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        EXPECT_EQ(platform::RegSetValueEx(key, XMLUpdater::v3::NSignatureCheck::kScriptKeySettingValue, 0,
                                          platform::REG_BINARY, point.data(), static_cast<platform::DWORD>(point.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
        const fs::path product = Root() / "media/Product";
        fs::create_directories(product);
        std::ofstream(product / "payload.txt") << "payload\n";
        const std::string script =
            "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>"
            "<CREATEDIR DestDir=\"" + Installed().string() + "\"/>"
            "<COPYFILE SourceFile=\"[PRODUCT_PKG_PATH]/payload.txt\" DestFile=\"" + (Installed() / "payload.txt").string() + "\"/>"
            "<SET_REGISTRY Key=\"SOFTWARE\\Corvane\\QDX\" Name=\"install_path\" Type=\"STR\" Value=\"" +
            Installed().string() + "\"/>"
            "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>";
        std::ofstream(product / "install.xml", std::ios::binary) << signer_.Sign(script, error);
        EXPECT_TRUE(error.empty()) << error;
        fs::create_directories(Root() / "cache");
        return product;
    }

    std::string LogText() {
        std::string text;
        for (const std::string& message : log_.Messages()) text += message + "\n";
        return text;
    }
    bool Logged(const std::string& start) {
        for (const std::string& message : log_.Messages()) {
            if (message.starts_with(start)) return true;
        }
        return false;
    }

    InstallCore::testing::LoggedSession log_;
    flow_test_support::Models models_;
    flow_test_support::RecordingCheckpoints checkpoints_{models_.settings};
    std::unique_ptr<Installer::WebViewAppController> controller_;
    scriptsign::ScriptSigner signer_;
};

TEST_P(RoadRecordFailure, TheStepFailsBeforeItChangesAnything) {
    const RecordCase& row = GetParam();
    const fs::path product = WriteProduct();
    // The installed product's settings service, as the over-installation finds it.
    std::optional<ctp::testing::fake_settings_service> service;
    std::optional<Installer::RoostClientInitializer> client;
    if (row.road == Road::OverInstall) {
        service.emplace();
        Installer::SettingsServiceConnector::Register([] {
            ctp::detail::com_connection_options options;
            options.retry_interval = std::chrono::milliseconds(20);
            options.teardown_bound = std::chrono::milliseconds(200);
            return std::make_shared<Installer::RoostSdkSettingsClient>(
                std::make_unique<ctp::external_client_impl>(0x0000CD0000000000ull, options));
        });
        client.emplace();
    }
    std::optional<platform::testing::SmallFileSystem> volume;
    if (row.fullVolume) {
        fs::create_directories(InstallRoadRecord::Folder());
        volume.emplace(InstallRoadRecord::Folder(), "size=64k,mode=0755");
        if (!volume->Mounted()) GTEST_SKIP() << "no volume of its own: " << std::strerror(volume->Error());
        ASSERT_TRUE(platform::testing::SmallFileSystem::FillBytes(InstallRoadRecord::Folder() / kFiller));
    }
    const std::map<std::string, std::string> registryBefore = MachineRegistry();
    InstallRoadRecord::FailRenameForTesting(row.renameError);
    // What the page hears of the failure.
    std::vector<std::wstring> failures;
    std::mutex failuresLock;
    InstallCore::EventManager& events = *controller_->GetEventManager();
    InstallCore::EventManager::ListenerHandle heard = events.Subscribe(
        row.road == Road::Install ? "Install.Failed" : "OverInstall.Failed", [&](const std::wstring& payload) {
            std::scoped_lock lock(failuresLock);
            failures.push_back(payload);
        });

    bool succeeded = false;
    {
        OfflineFlow flow(*controller_->GetComponentManager(), models_, *controller_->GetEventManager(), product,
                         Root() / "cache");
        succeeded = row.road == Road::Install ? flow.Install() : flow.OverInstall();
        flow_test_support::Drain(*controller_);
    }
    events.Unsubscribe(heard);
    client.reset();
    Installer::SettingsServiceConnector::Register(nullptr);

    EXPECT_EQ(succeeded, row.expectedCode == 0);
    EXPECT_EQ(controller_->GetAppError(), row.expectedCode) << LogText();
    if (row.cause == 0) {
        // What the step does when its road is recorded; the record goes when the road is complete.
        if (row.road == Road::Install) {
            EXPECT_TRUE(fs::is_regular_file(Installed() / "payload.txt"));
            EXPECT_NE(MachineRegistry(), registryBefore);
        } else {
            EXPECT_EQ(service->settings().count(L"product_acquisition_flow"), 1u);
        }
        EXPECT_FALSE(InstallRoadRecord::Read());
        return;
    }
    EXPECT_EQ(Entries(Installed()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(Installed()));
    EXPECT_EQ(MachineRegistry(), registryBefore);
    if (service) EXPECT_TRUE(service->settings().empty());
    EXPECT_FALSE(InstallRoadRecord::Read());
    // Only the record's own folder holds anything of it: no temporary file is left behind.
    std::vector<std::string> left = Entries(InstallRoadRecord::Folder());
    std::erase(left, kFiller);
    EXPECT_EQ(left, std::vector<std::string>{});
    // The failure's record names the system's code of the record's error, and its text.
    const std::wstring debugInfo = L"road_record_error_" + std::to_wstring(row.systemCode) + L" (win32: " +
                                   platform::Utf8ToWide(row.systemText) + L")";
    const std::wstring failure = row.road == Road::Install ? L"install_failed" : L"overinstall_failed";
    bool reported = false;
    for (const flow_test_support::CheckpointRecord& record : checkpoints_.Records()) {
        reported =
            reported || (record.result == row.expectedCode && record.name == failure && record.data == debugInfo);
    }
    EXPECT_TRUE(reported) << "no failure record with " << platform::WideToUtf8(debugInfo);
    ASSERT_EQ(failures.size(), 1u);
    InstallCore::JSONParser payload;
    ASSERT_TRUE(payload.Parse(failures[0])) << platform::WideToUtf8(failures[0]);
    std::wstring pageDebugInfo;
    EXPECT_TRUE(payload.GetString(L"debug_info", pageDebugInfo));
    EXPECT_EQ(pageDebugInfo, debugInfo);
    if (row.road == Road::Install) {
        std::int32_t error = 0;
        EXPECT_TRUE(payload.GetInt(L"error", error));
        EXPECT_EQ(error, row.systemCode);
    }
    // The log line beside it keeps the error's own words.
    const std::string cause = std::error_code(row.cause, std::generic_category()).message();
    EXPECT_TRUE(Logged("Failed to record the installation road in " +
                       (InstallRoadRecord::Folder() / InstallRoadRecord::kFileName).string() + ". Error: " + cause));
    EXPECT_TRUE(Logged(row.road == Road::Install ? "The install road couldn't be recorded; it isn't started"
                                                 : "The overinstall road couldn't be recorded; it isn't started"));
}

constexpr const char* kDiskFull = "There is not enough space on the disk.";
constexpr const char* kDeviceError = "An input or output error of the device stopped the request.";

INSTANTIATE_TEST_SUITE_P(
    Table, RoadRecordFailure,
    ::testing::Values(RecordCase{"InstallRecorded", Road::Install, 0, false, 0, 0, 0, ""},
                      RecordCase{"InstallOnAFullDisk", Road::Install, ENOSPC, false, 600, ENOSPC, 112, kDiskFull},
                      RecordCase{"InstallOnARealFullVolume", Road::Install, 0, true, 600, ENOSPC, 112, kDiskFull},
                      RecordCase{"InstallOnAFailingDisk", Road::Install, EIO, false, 600, EIO, 1117, kDeviceError},
                      RecordCase{"OverInstallRecorded", Road::OverInstall, 0, false, 0, 0, 0, ""},
                      RecordCase{"OverInstallOnAFullDisk", Road::OverInstall, ENOSPC, false, 700, ENOSPC, 112,
                                 kDiskFull},
                      RecordCase{"OverInstallOnARealFullVolume", Road::OverInstall, 0, true, 700, ENOSPC, 112,
                                 kDiskFull},
                      RecordCase{"OverInstallOnAFailingDisk", Road::OverInstall, EIO, false, 700, EIO, 1117,
                                 kDeviceError}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace road_record_failure_test
