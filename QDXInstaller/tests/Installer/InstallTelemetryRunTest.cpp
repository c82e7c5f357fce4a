/*
 * Runs the built installer as a separate process and checks that it exits with 0 and cleans up
 * after itself whether or not its telemetry can be delivered. The fixture first writes the
 * content-update base to the registry, then the test launches the program against the same root
 * folder and looks for leftovers. When the collector is up, the test also reads back what was
 * posted and checks the order and attributes of the records. The boolean parameter selects the
 * case, and the log session's root holds the files of both the fixture and the installer.
 */
#include "AnalyticsCore/Engine/ContentUpdateBase.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace install_telemetry_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using install_program_support::BuildBin;
using install_program_support::kInstallerLogSession;

constexpr auto kProgramTimeout = 120s;

// The event identifiers and the attributes of each record the collector decoded, in the order it received them.
struct Received {
    // Compared by position in the test, so the order of the records matters as much as their
    // names.
    std::string eventId;
    std::string eventGuid;
    // A document of its own, because it carries the allocator that keeps the copied values alive
    // after the request's JSON is gone.
    rapidjson::Document attributes;
};

// `install /silent=1 /offline` of the demo product with the machine's content-update base pointing at the
// collector, or at a port where nothing listens.
class InstallTelemetryRun : public ::testing::TestWithParam<bool> {
protected:
    // A failed assertion here makes the test body be skipped, while TearDown still runs. The
    // registry value has to be in place before RunInstall starts the program.
    void SetUp() override {
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        ASSERT_FALSE(BuildBin().empty()) << "QDX_BIN_DIR is not set";
        ASSERT_TRUE(fs::exists(BuildBin() / "Product/install.xml")) << "the demo product is not built";
        // Created for both parameter values; the unreachable case drops it again below, leaving
        // collector_ null for the rest of the test.
        collector_ = std::make_unique<AnalyticsCore::testing::AnalyticsCollector>(
            Root() / "collector", false,
            std::vector<std::string>{"--scriptsign", QDX_SCRIPTSIGN_PROGRAM, "--script-key", QDX_SCRIPT_SIGNING_KEY});
        std::wstring base = collector_->Url("");
        if (!GetParam()) {
            // The collector's certificate stays trusted; only the address is one where nothing answers.
            collector_.reset();
            base = L"https://127.0.0.1:1";
        }
        CoreTech_mini::CRegKey key;
        ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, Orlix::Analytics::kContentUpdateBaseKey),
                  platform::ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(Orlix::Analytics::kContentUpdateBaseValue, base.c_str()), platform::ERROR_SUCCESS);
        // A person's folder named on the command line, which the start event must not carry.
        fs::create_directories(Root() / "home/tester");
    }
    // Stops the session by name, so it also works when SetUp gave up early.
    void TearDown() override { platform::trace::StopTraceSession(kInstallerLogSession); }

    fs::path Root() const { return log_.Root().Path(); }

    // The /note argument carries a path ending in home/tester, which gives the command-line check
    // a user folder to look for in the start event.
    platform::ProcessWaitResult RunInstall() {
        return install_program_support::RunProgram(BuildBin() / "install",
                                                   {"/silent=1", "/offline", "/note=" + (Root() / "home/tester").string()},
                                                   {{"QDX_MACHINE_ROOT", Root().string()}}, kProgramTimeout)
            .result;
    }

    // Flattens the POST bodies into one list: two requests holding two records and one record
    // yield three entries. Needs a live collector_, so call it only when the parameter is true. A
    // body that does not decode to an object fails the test but does not stop the remaining
    // requests from being read.
    std::vector<Received> Records() {
        std::vector<Received> records;
        for (const auto& request : collector_->Requests()) {
            if (request.method != "POST") continue;
            rapidjson::Document decoded;
            decoded.Parse(request.decoded.c_str());
            if (!decoded.IsObject()) {
                ADD_FAILURE() << "not decoded: " << request.avroError;
                continue;
            }
            for (const auto& record : decoded["records"].GetArray()) {
                Received received;
                received.eventId = record["event_id"].GetString();
                // A null or otherwise non-string value becomes an empty string, which then fails
                // the length check in the test instead of tripping a rapidjson assertion.
                received.eventGuid = record["event_guid"].IsString() ? record["event_guid"].GetString() : "";
                // Deep copy into the record's own allocator; decoded is destroyed at the end of
                // each pass.
                received.attributes.CopyFrom(record["additional_attributes"], received.attributes.GetAllocator());
                records.push_back(std::move(received));
            }
        }
        return records;
    }

    // Returns a visible placeholder for an absent or non-string attribute, so a comparison fails
    // with a readable message.
    static std::string Attribute(const Received& record, const char* name) {
        return record.attributes.IsObject() && record.attributes.HasMember(name) &&
                       record.attributes[name].IsString()
                   ? record.attributes[name].GetString()
                   : "<missing>";
    }

    // Anything the engine leaves behind: its registry key or a "ClientAnalytics" folder anywhere under the machine's
    // temporary folder or the installer's own.
    void ExpectEngineGone() {
        // Opening the key is expected to fail; the handle is closed only if it unexpectedly
        // succeeds.
        platform::HKEY key = nullptr;
        EXPECT_NE(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\QDX\\ALE", 0,
                                         platform::KEY_READ, &key),
                  platform::ERROR_SUCCESS);
        if (key != nullptr) platform::RegCloseKey(key);
        for (const fs::path& temp : {Root() / "tmp", Root() / "run/qdx/tmp"}) {
            // A folder that was not created counts as clean, and iterating over it would throw.
            if (!fs::exists(temp)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(temp)) {
                EXPECT_NE(entry.path().filename(), "ClientAnalytics") << entry.path();
            }
        }
    }

    InstallCore::testing::LoggedSession log_;
    std::unique_ptr<AnalyticsCore::testing::AnalyticsCollector> collector_;
};

TEST_P(InstallTelemetryRun, EndsAlikeAndLeavesNoEngineBehind) {
    const platform::ProcessWaitResult result = RunInstall();
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    ExpectEngineGone();
    // The unreachable case ends here, since there is no collector to query.
    if (!GetParam()) return;

    const std::vector<Received> records = Records();
    // Fatal, because front() and back() below need records; three is the minimum for a start, a
    // checkpoint and a completion.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front().eventId, "installer_installation_start");
    EXPECT_EQ(records.back().eventId, "installer_installation_complete");
    // Visits everything between first and last: with five records, indexes 1 to 3.
    for (std::size_t at = 1; at + 1 < records.size(); ++at) {
        EXPECT_EQ(records[at].eventId, "installer_installation_checkpoint") << at;
    }
    for (const Received& record : records) {
        // 38 characters is a GUID in braces: 32 hex digits, four hyphens and two braces.
        EXPECT_EQ(record.eventGuid.size(), 38u) << record.eventId;
        EXPECT_EQ(Attribute(record, "hit_label_7"), "16.3.101.1");
        EXPECT_EQ(Attribute(record, "Trigger"), "offline");
        EXPECT_EQ(Attribute(record, "__transport.name"), "InProcess v1");
    }
    const std::string commandLine = Attribute(records.front(), "hit_label_10");
    // The whole path up to and including the user's folder must have been replaced by {user},
    // while the other switches stay readable.
    EXPECT_NE(commandLine.find("/silent=1 /offline /note={user}"), std::string::npos) << commandLine;
    EXPECT_EQ(commandLine.find("tester"), std::string::npos) << commandLine;
    EXPECT_EQ(Attribute(records.back(), "Event.Label"), "success");
}

// The generator names the cases Up and Down in place of numeric indexes, so a failure shows which
// collector state it ran with.
INSTANTIATE_TEST_SUITE_P(Collector, InstallTelemetryRun, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Up" : "Down"); });

}  // namespace
}  // namespace install_telemetry_run_test
