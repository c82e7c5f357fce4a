/*
 * Checks CONTROLSERVICE and ServiceControl by pointing the machine setting at a substitute
 * systemctl and comparing what comes out: the command's success, the status left in the variable
 * "?", the log, and the command lines the program recorded. SetUp writes a file that gives each
 * unit its state, and environment variables tell the program where its files are and how to
 * misbehave. Those variables have to be set before a command runs, and they belong to the whole
 * process, so TearDown removes them. The later tests cover a program that must not be run, one
 * that hangs, and the choice of the default path.
 */
#include "InstallCore/src/InstallEngine/ServiceControlSetting.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/process/ServiceControl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace service_commands_test {
namespace {

using InstallCore::ServiceControlSetting;

// CONTROLSERVICE against the stand-in systemctl (this machine runs no systemd), named by the machine setting.
class ControlServiceTest : public InstallCore::testing::InstallEngineTest {
protected:
    void SetUp() override {
        InstallEngineTest::SetUp();
        CoreTech_mini::CRegKey key;
        ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, ServiceControlSetting::kKey), platform::ERROR_SUCCESS);
        const std::wstring program = InstallCore::testing::Wide(QDX_TEST_SYSTEMCTL);
        ASSERT_EQ(key.SetStringValue(ServiceControlSetting::kValue, program.c_str()), platform::ERROR_SUCCESS);
        // The stream is a temporary, so the file is written out and closed by the end of this
        // statement, before any command can read it. No line names absent.service, which the
        // MissingUnit case depends on.
        std::ofstream(Root() / "units") << "stopped.service inactive\nfailed.service failed\n"
                                           "running.service active\nstarting.service activating\n"
                                           "stopping.service deactivating\n";
        ::setenv("QDX_TEST_SYSTEMCTL_LOG", (Root() / "systemctl.log").c_str(), 1);
        ::setenv("QDX_TEST_SYSTEMCTL_UNITS", (Root() / "units").c_str(), 1);
        ::unsetenv("QDX_TEST_SYSTEMCTL_OFFLINE");
        ::unsetenv("QDX_TEST_SYSTEMCTL_FAIL");
    }
    // SetUp does not clear the HANG variable, so one left behind would slow or fail the tests that
    // follow in this process.
    void TearDown() override {
        for (const char* name : {"QDX_TEST_SYSTEMCTL_LOG", "QDX_TEST_SYSTEMCTL_UNITS", "QDX_TEST_SYSTEMCTL_OFFLINE",
                                 "QDX_TEST_SYSTEMCTL_FAIL", "QDX_TEST_SYSTEMCTL_HANG"}) {
            ::unsetenv(name);
        }
    }
    // Gives one line per run of the program, its arguments joined by "|". If the program never ran
    // there is no log file, the stream fails to open and the list is empty.
    std::vector<std::string> Calls() const {
        std::ifstream in(Root() / "systemctl.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

struct ServiceCase {
    const char* name;
    std::string attributes;
    // Null leaves the variable unset, so the manager can be reached.
    const char* offline;        // set QDX_TEST_SYSTEMCTL_OFFLINE
    const char* fail;           // exit code of start/stop, or null
    bool succeeds;
    const wchar_t* latest;      // "?" afterwards
    std::string logged;         // one line the run must have logged
    // The exact calls in order; an empty list means systemctl must not be started at all.
    std::vector<std::string> calls;
};

class ControlService : public ControlServiceTest, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ControlService, MapsUnitStatesOntoServiceRules) {
    const ServiceCase& c = GetParam();
    if (c.offline != nullptr) ::setenv("QDX_TEST_SYSTEMCTL_OFFLINE", "1", 1);
    if (c.fail != nullptr) ::setenv("QDX_TEST_SYSTEMCTL_FAIL", c.fail, 1);
    // "?" starts at 7 so that both outcomes show: a run that succeeds must overwrite it with 0,
    // while a command whose attributes cannot be read leaves the 7 in place. "unit" serves the
    // case that writes "[unit].service".
    EXPECT_EQ(RunCommands("<SETVAR Key=\"unit\" Value=\"stopped\"/><SETVAR Key=\"?\" Value=\"7\"/>"
                          "<CONTROLSERVICE " + c.attributes + "/>"),
              c.succeeds);
    EXPECT_EQ(Variable(L"?"), c.latest);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_EQ(Calls(), c.calls);
}

// The state query that comes before any start or stop. The "--" ends the options, so whatever
// follows is taken as a unit name.
const std::string kShow = "show|--property=LoadState|--property=ActiveState|--|";

// Inactive and failed units both count as stopped, active as running (4), activating as start
// pending (2) and deactivating as stop pending (3). Start acts only on a stopped unit and stop
// only on a running one; otherwise the command logs the state, makes no second call and still
// succeeds with 0. "?" holds in decimal the code that the log shows in hex, so 1060 is 0x424 and
// 1722 is 0x6BA. When systemctl exits with 1 on a start or stop, the result is 1064, not the exit
// code.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlService,
    ::testing::Values(
        ServiceCase{"StartStopped", "Service=\"[unit].service\" Action=\"START\"", nullptr, nullptr, true, L"0",
                    "Started Service 'stopped.service'",
                    {kShow + "stopped.service", "start|--no-block|--|stopped.service"}},
        ServiceCase{"StartFailedUnit", "Service=\"failed.service\" Action=\"start\"", nullptr, nullptr, true, L"0",
                    "Started Service 'failed.service'",
                    {kShow + "failed.service", "start|--no-block|--|failed.service"}},
        ServiceCase{"StartRunningIsIgnored", "Service=\"running.service\" Action=\"start\"", nullptr, nullptr, true,
                    L"0", "Ignoring service 'running.service', as not in Stopped State.  State - 4",
                    {kShow + "running.service"}},
        ServiceCase{"StartPendingIsIgnored", "Service=\"starting.service\" Action=\"Start\"", nullptr, nullptr, true,
                    L"0", "Ignoring service 'starting.service', as not in Stopped State.  State - 2",
                    {kShow + "starting.service"}},
        ServiceCase{"StopRunning", "Service=\"running.service\" Action=\"stop\"", nullptr, nullptr, true, L"0",
                    "Stopped Service 'running.service'",
                    {kShow + "running.service", "stop|--no-block|--|running.service"}},
        ServiceCase{"StopStoppingIsIgnored", "Service=\"stopping.service\" Action=\"STOP\"", nullptr, nullptr, true,
                    L"0", "Ignoring service 'stopping.service', as not in Running State.  State - 3",
                    {kShow + "stopping.service"}},
        ServiceCase{"RestartIsInvalid", "Service=\"running.service\" Action=\"restart\"", nullptr, nullptr, false,
                    L"87", "Invalid action: restart", {}},
        ServiceCase{"MissingUnit", "Service=\"absent.service\" Action=\"start\"", nullptr, nullptr, false, L"1060",
                    "Unable to open Service 'absent.service'.  Error - 0x00000424", {kShow + "absent.service"}},
        ServiceCase{"OptionLikeNameNeverReachesSystemctl", "Service=\"--now\" Action=\"start\"", nullptr, nullptr,
                    false, L"123", "Unable to open Service '--now'.  Error - 0x0000007B", {}},
        ServiceCase{"NoSystemd", "Service=\"running.service\" Action=\"stop\"", "1", nullptr, false, L"1722",
                    "Unable to open Service Control Manager for service running.service. Error - 0x000006BA",
                    {kShow + "running.service"}},
        ServiceCase{"StartRefused", "Service=\"stopped.service\" Action=\"start\"", nullptr, "1", false, L"1064",
                    "Unable to start Service 'stopped.service'.  Error - 0x00000428",
                    {kShow + "stopped.service", "start|--no-block|--|stopped.service"}},
        ServiceCase{"StopRefused", "Service=\"running.service\" Action=\"stop\"", nullptr, "1", false, L"1064",
                    "Unable to stop Service 'running.service'.  Error - 0x00000428",
                    {kShow + "running.service", "stop|--no-block|--|running.service"}},
        ServiceCase{"MissingAction", "Service=\"running.service\"", nullptr, nullptr, false, L"7",
                    "Unable to read Service and/or Action attribute of CONTROLSERVICE command", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A systemctl that others could have changed is never run: the manager counts as unreachable.
TEST_F(ControlServiceTest, SystemctlWritableByOthersIsNotRun) {
    // The permissions are changed on a private copy, because the other tests run the original.
    const std::filesystem::path copy = Root() / "bin" / "systemctl";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(QDX_TEST_SYSTEMCTL, copy);
    // The write bits are added to those the copy already has, so they are the only change that can
    // cause the refusal.
    std::filesystem::permissions(copy, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    CoreTech_mini::CRegKey key;
    ASSERT_EQ(key.Open(platform::HKEY_LOCAL_MACHINE, ServiceControlSetting::kKey), platform::ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(ServiceControlSetting::kValue, InstallCore::testing::Wide(copy).c_str()),
              platform::ERROR_SUCCESS);
    EXPECT_FALSE(RunCommands("<CONTROLSERVICE Service=\"running.service\" Action=\"stop\"/>"));
    EXPECT_EQ(Variable(L"?"), L"1722");
    // An unreachable systemd also gives 1722, but there the state query is logged. The empty list
    // is what proves that the program was not started.
    EXPECT_TRUE(Calls().empty());
}

// A systemctl that never ends, its output still open, counts as a manager that does not answer once the call's
// time-out has passed; it is not left running.
TEST_F(ControlServiceTest, SystemctlThatHangsWithItsOutputOpenIsCutOffAtTheTimeOut) {
    ::setenv("QDX_TEST_SYSTEMCTL_HANG", "1", 1);
    // The manager is built directly here so that the limit can be set to 300 ms.
    const platform::ServiceControl manager(QDX_TEST_SYSTEMCTL, std::chrono::milliseconds(300));
    platform::DWORD state = 0;
    EXPECT_EQ(manager.QueryState("running.service", state), platform::RPC_S_SERVER_UNAVAILABLE);
    // Each call runs into a time-out of its own. Start makes one call and does not ask for the
    // state first, which is why two calls are expected below.
    EXPECT_EQ(manager.Start("stopped.service"), platform::RPC_S_SERVER_UNAVAILABLE);
    ::unsetenv("QDX_TEST_SYSTEMCTL_HANG");
    EXPECT_EQ(Calls().size(), 2u);
    // The same object works again once the program answers, so a time-out leaves no lasting mark
    // on the manager.
    EXPECT_EQ(manager.QueryState("running.service", state), platform::ERROR_SUCCESS);
    EXPECT_EQ(state, platform::SERVICE_RUNNING);
}

TEST_F(ControlServiceTest, WithoutTheSettingTheDistributionsSystemctlIsNamed) {
    CoreTech_mini::CRegKey key;
    ASSERT_EQ(key.Open(platform::HKEY_LOCAL_MACHINE, ServiceControlSetting::kKey), platform::ERROR_SUCCESS);
    ASSERT_EQ(key.DeleteValue(ServiceControlSetting::kValue), platform::ERROR_SUCCESS);
    EXPECT_EQ(ServiceControlSetting::Program(), std::filesystem::path("/usr/bin/systemctl"));
    // A relative path is passed over in favour of the default, just like a missing value.
    ASSERT_EQ(key.SetStringValue(ServiceControlSetting::kValue, L"relative/systemctl"), platform::ERROR_SUCCESS);
    EXPECT_EQ(ServiceControlSetting::Program(), std::filesystem::path("/usr/bin/systemctl"));
}

}  // namespace
}  // namespace service_commands_test
