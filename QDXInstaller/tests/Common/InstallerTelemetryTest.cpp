/*
 * Runs InstallerTelemetry against a fake analytics engine and checks what reaches it and what is
 * logged. The fixture registers a Factory whose events copy themselves into a shared Recorder when
 * tracked, and whose controllers pass through a shared StartGate when started. A test typically
 * arranges settings, creates a Telemetry, starts it, makes events and then reads the Recorder.
 * Background tests close the gate first, so that they decide when the engine's start returns.
 */
#include "QDXInstaller/src/Common/InstallerTelemetry.h"

#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/Telemetry/AnalyticsEngineFactory.h"
#include "InstallCore/src/Telemetry/IAnalyticsController.h"
#include "InstallCore/src/Telemetry/IAnalyticsEvent.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Common/InstallerSettingReaders.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace installer_telemetry_test {
namespace {

namespace fs = std::filesystem;
using Dimensions = std::map<std::wstring, std::wstring>;

// What the analytics engine received: one entry per tracked event.
struct Sent {
    std::wstring identifier;
    Dimensions dimensions;
};

// Owned jointly by the Factory and the events it makes, so an event can still record itself
// whoever is destroyed first. Track changes these fields under the mutex.
struct Recorder {
    std::mutex mutex;
    std::vector<Sent> events;
    int tracking = 0;      // events inside Track at this moment
    bool overlapped = false;
};

class Event : public InstallCore::IAnalyticsEvent {
public:
    Event(std::shared_ptr<Recorder> recorder, std::wstring identifier)
        : recorder_(std::move(recorder)), sent_{std::move(identifier), {}} {}
    // Fills the event's private copy, so a test sees nothing of an event that was built but never
    // tracked. Setting a name twice keeps the later value.
    void SetDimension(const std::wstring& name, const std::wstring& value) override { sent_.dimensions[name] = value; }
    void Track() override {
        std::scoped_lock lock(recorder_->mutex);
        recorder_->overlapped = recorder_->overlapped || recorder_->tracking != 0;
        ++recorder_->tracking;
        // Stores a copy, so the recorded entry no longer depends on the event object.
        recorder_->events.push_back(sent_);
        --recorder_->tracking;
    }

private:
    std::shared_ptr<Recorder> recorder_;
    Sent sent_;
};

// Holds the engine's start until the test opens it, and says when a start is waiting there.
struct StartGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Open by default: tests that don't care about timing get a start that passes straight
    // through.
    bool held = false;
    // Set by the first start and never reset, so WaitForAStart returns at once when the start got
    // there before the test.
    bool waiting = false;
    // What the engine's start returns once it is let through; a test sets another value than 0 to
    // make the start fail.
    platform::HRESULT result = 0;

    // Announces the arrival before it blocks, so the test knows the start is under way. Waiting on
    // the condition releases the mutex, which lets WaitForAStart and Open take it meanwhile.
    platform::HRESULT Pass() {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        return result;
    }
    // Blocks the test's thread until some start has reached Pass. Without a start under way it
    // would wait for ever.
    void WaitForAStart() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return waiting; });
    }
    void Open() {
        std::scoped_lock lock(mutex);
        held = false;
        // Both sides share one condition variable, so all waiters are woken and each tests its own
        // condition again.
        changed.notify_all();
    }
};

// An engine that does nothing and reports success; only Start can block or fail, as the gate
// decides.
struct Controller : InstallCore::IAnalyticsController {
    explicit Controller(std::shared_ptr<StartGate> gate) : gate_(std::move(gate)) {}
    void SetProperty(const std::wstring&, const std::wstring&) override {}
    platform::HRESULT Initialize() override { return 0; }
    platform::HRESULT Start() override { return gate_->Pass(); }
    void Stop() override {}
    platform::HRESULT Uninitialize() override { return 0; }
    std::shared_ptr<InstallCore::IScriptPluginFactory> PluginFactory() override { return nullptr; }

private:
    std::shared_ptr<StartGate> gate_;
};

struct Factory : InstallCore::AnalyticsEngineFactory {
    platform::HRESULT ProbeScriptEngine(const platform::GUID&) override { return platform::S_OK; }
    std::shared_ptr<InstallCore::IAnalyticsController> CreateController(const std::wstring&,
                                                                        const std::wstring&) override {
        // Each controller gets the same gate, so a test can steer a start without ever seeing the
        // controller.
        return std::make_shared<Controller>(gate);
    }
    std::unique_ptr<InstallCore::IAnalyticsEvent> CreateEvent(const std::wstring& identifier) override {
        // Imitates an engine that cannot make an event; it can be switched on after a successful
        // start.
        if (refuseEvents) return nullptr;
        return std::make_unique<Event>(recorder, identifier);
    }
    std::shared_ptr<InstallCore::IScriptable> CreateContextItemRoostStore(
        std::shared_ptr<InstallCore::IScriptEnvironmentFactory>) override {
        return nullptr;
    }
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<StartGate> gate = std::make_shared<StartGate>();
    bool refuseEvents = false;
};

// The command line and the context are the test's to choose.
class Telemetry : public Installer::InstallerTelemetry {
public:
    using InstallerTelemetry::InstallerTelemetry;
    // Returned by the ProcessCommandLine override below, so a test can change it between two
    // events.
    std::wstring commandLine;
    void AddContext(const std::wstring& name, const std::wstring& value) {
        // The context map is changed under the base class's own mutex.
        std::scoped_lock lock(Mutex());
        ContextMap()[name] = value;
    }

protected:
    std::wstring ProcessCommandLine() override { return commandLine; }
};

class InstallerTelemetryTest : public ::testing::Test {
protected:
    // The parser is initialized before the settings that were built on it. Registering the factory
    // makes the fake engine the one that telemetry finds.
    InstallerTelemetryTest() {
        parser_.Initialize();
        settings_.Initialize();
        InstallCore::AnalyticsEngineFactory::Register(factory_);
    }
    // The registration is global to the process, so it is taken back; otherwise the next user
    // would find this test's factory.
    ~InstallerTelemetryTest() override { InstallCore::AnalyticsEngineFactory::Register(nullptr); }

    fs::path Root() const { return log_.Root().Path(); }
    std::wstring Cache() const { return platform::Utf8ToWide((Root() / "tmp/qdxcache_1").string()); }
    // Hands out the live list without locking, so tests that use other threads read it when those
    // have finished or are held at the gate.
    const std::vector<Sent>& Events() const { return factory_->recorder->events; }
    bool LoggedStartingWith(const std::string& prefix) {
        // Works on a fetched copy of the messages. rfind with position 0 can match at the very
        // beginning only, which makes it a prefix test.
        const auto messages = log_.Messages();
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
    }

    // Declaration order matters here: the log session comes first, so it is up before the others
    // and goes last, and parser_ must exist before settings_ is built from it.
    InstallCore::testing::LoggedSession log_;
    InstallCore::SettingParser parser_;
    InstallCore::SettingManager settings_{parser_};
    std::shared_ptr<Factory> factory_ = std::make_shared<Factory>();
};

// Silence means two things: nothing reaches the engine, and neither the "sending" nor the "failed"
// line is logged. Events made before a start are not errors.
TEST_F(InstallerTelemetryTest, BeforeAStartEveryEventIsSilent) {
    Telemetry telemetry(settings_);
    telemetry.InstallationStart(0);
    telemetry.InstallationCancel(2, L"details");
    telemetry.InstallationComplete(0, L"details");
    telemetry.Checkpoint(0, L"install_started", 0, L"");
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(LoggedStartingWith("Failed to send telemetry event"));
    EXPECT_FALSE(LoggedStartingWith("Sending telemetry event"));
}

TEST_F(InstallerTelemetryTest, StartNeedsACacheFolderAndAnEngine) {
    Telemetry telemetry(settings_);
    EXPECT_FALSE(telemetry.StartTelemetry(L""));
    EXPECT_TRUE(LoggedStartingWith("Failed to initialize installer telemetry. Error: cache path required"));
    // With the factory gone, the second attempt gets past the path check and fails for want of an
    // engine. The same object is used again, so a failed start must not prevent another try.
    InstallCore::AnalyticsEngineFactory::Register(nullptr);
    EXPECT_FALSE(telemetry.StartTelemetry(Cache()));
    EXPECT_TRUE(LoggedStartingWith("Failed to initialize telemetry core"));
    // After two failed starts the object behaves as if it had never been started.
    telemetry.Checkpoint(0, L"install_started", 0, L"");
    EXPECT_TRUE(Events().empty());
}

struct ResultCase {
    const char* name;
    std::int32_t code;
    const wchar_t* label;
};

class ResultLabels : public InstallerTelemetryTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultLabels, OnlyZeroAndOneAreSuccess) {
    Telemetry telemetry(settings_);
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    telemetry.InstallationCancel(GetParam().code, L"why");
    // An ASSERT, not an EXPECT, because the next line would index an empty list.
    ASSERT_EQ(Events().size(), 1u);
    const Sent& sent = Events()[0];
    EXPECT_EQ(sent.identifier, L"installer_installation_cancel");
    // The identifier travels as the event's own id and must not appear again among the dimensions.
    EXPECT_EQ(sent.dimensions.count(L"UniqueIdentifier"), 0u);
    EXPECT_EQ(sent.dimensions.at(L"Event.Label"), GetParam().label);
    // The code is sent as decimal text, so -1 arrives as "-1"; its name goes separately in
    // Hit.Label.1.
    EXPECT_EQ(sent.dimensions.at(L"Hit.Label.2"), std::to_wstring(GetParam().code));
    EXPECT_EQ(sent.dimensions.at(L"Hit.Label.1"), Installer::GetResultName(GetParam().code));
    EXPECT_EQ(sent.dimensions.at(L"Hit.Label.3"), L"why");
}

// Codes 0 and 1 give "success", while 2, -1 and 600 give "failure". The -1 case rules out a test
// such as "code <= 1".
INSTANTIATE_TEST_SUITE_P(Cases, ResultLabels,
                         ::testing::Values(ResultCase{"Success", 0, L"success"}, ResultCase{"Restart", 1, L"success"},
                                           ResultCase{"Cancelled", 2, L"failure"},
                                           ResultCase{"NoProcessFolder", -1, L"failure"},
                                           ResultCase{"InstallFailed", 600, L"failure"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CommonCase {
    const char* name;
    // Runs on the fixture's settings before the Telemetry is constructed.
    std::function<void(InstallCore::SettingManager&)> arrange;
    // A subset: dimensions not named here are not compared, so a case lists just what its settings
    // influence.
    Dimensions expected;
};

class CommonDimensions : public InstallerTelemetryTest, public ::testing::WithParamInterface<CommonCase> {};

TEST_P(CommonDimensions, FollowTheSettings) {
    GetParam().arrange(settings_);
    Telemetry telemetry(settings_);
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    telemetry.Checkpoint(0, L"install_started", 0, L"");
    ASSERT_EQ(Events().size(), 1u);
    for (const auto& [name, value] : GetParam().expected) {
        // The presence check stops the test with the dimension's name, where at() would throw
        // without saying which one is missing.
        ASSERT_EQ(Events()[0].dimensions.count(name), 1u) << platform::WideToUtf8(name);
        EXPECT_EQ(Events()[0].dimensions.at(name), value) << platform::WideToUtf8(name);
    }
}

// "Defaults" fixes the values sent when nothing is set, including hit_label_9, which must be
// present though empty. The later cases change one or two settings each. Silent mode counts
// whether it is stored as the integer 2 or as a bool, and it moves two dimensions at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommonDimensions,
    ::testing::Values(
        CommonCase{"Defaults", [](InstallCore::SettingManager&) {},
                   {{L"hit_label_7", L"16.3.101.1"}, {L"Interactive", L"1"}, {L"Hit.Label.6", L"manual_request"},
                    {L"Trigger", L"web"}, {L"Hit.Label.5", L"direct"}, {L"Screen", L"na"}, {L"hit_label_8", L"0"},
                    {L"hit_label_9", L""}}},
        CommonCase{"EmptyScreenIsNa", [](InstallCore::SettingManager& s) { s.SetString("Installer.ActiveScreen", L""); },
                   {{L"Screen", L"na"}}},
        CommonCase{"Screen", [](InstallCore::SettingManager& s) { s.SetString("Installer.ActiveScreen", L"eula"); },
                   {{L"Screen", L"eula"}}},
        CommonCase{"SilentLevelTwo", [](InstallCore::SettingManager& s) { s.SetInt("Installer.SilentMode", 2); },
                   {{L"Interactive", L"0"}, {L"Hit.Label.6", L"silent"}}},
        CommonCase{"SilentAsBool", [](InstallCore::SettingManager& s) { s.SetBool("Installer.SilentMode", true); },
                   {{L"Interactive", L"0"}, {L"Hit.Label.6", L"silent"}}},
        CommonCase{"Offline", [](InstallCore::SettingManager& s) { s.SetBool("Installer.OfflineMode", true); },
                   {{L"Trigger", L"offline"}}},
        CommonCase{"FactoryWinsOverStore",
                   [](InstallCore::SettingManager& s) {
                       // Both modes are on, yet the event has room for one label; factory takes
                       // precedence.
                       s.SetBool("OEM.FactoryMode", true);
                       s.SetBool("Installer.MsStoreMode", true);
                   },
                   {{L"Hit.Label.5", L"factory"}}},
        CommonCase{"TechbenchBeforeWinS",
                   [](InstallCore::SettingManager& s) {
                       // WinS is set first and still loses, so the order in which the settings are
                       // stored is not what decides.
                       s.SetBool("Installer.WinSMode", true);
                       s.SetBool("Installer.TechbenchMode", true);
                   },
                   {{L"Hit.Label.5", L"tech_bench"}}},
        CommonCase{"AffiliateAndRelease",
                   [](InstallCore::SettingManager& s) {
                       // A negative number keeps its sign in the text that is sent.
                       s.SetInt("Product.AffID", -42);
                       s.SetString("Product.ReleaseName", L"QDX Home 2025");
                   },
                   {{L"hit_label_8", L"-42"}, {L"hit_label_9", L"QDX Home 2025"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerTelemetryTest, CheckpointCarriesItsNameMetricAndData) {
    Telemetry telemetry(settings_);
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    telemetry.Checkpoint(601, L"install_failed", 350, L"setting_write_error_5");
    ASSERT_EQ(Events().size(), 1u);
    const Dimensions& d = Events()[0].dimensions;
    EXPECT_EQ(Events()[0].identifier, L"installer_installation_checkpoint");
    EXPECT_EQ(d.at(L"hit_metric_1"), L"350");
    EXPECT_EQ(d.at(L"Hit.Label.1"), L"install_failed");
    EXPECT_EQ(d.at(L"Hit.Label.3"), L"setting_write_error_5");
    // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters. The value differs from run
    // to run, so its shape is checked instead of its text.
    EXPECT_EQ(d.at(L"Hit.GUID").size(), 38u);
    EXPECT_EQ(d.at(L"Hit.GUID").front(), L'{');
    // The log line shows the dimensions as name and value pairs, and this prefix requires Hit.GUID
    // to come first.
    EXPECT_TRUE(LoggedStartingWith("Sending telemetry event: {\"Hit.GUID\":\"{"));
}

TEST_F(InstallerTelemetryTest, ContextComesAlongButCommonDimensionsWin) {
    Telemetry telemetry(settings_);
    // Collides on purpose with a dimension that telemetry computes itself; "session" does not and
    // must come through untouched.
    telemetry.AddContext(L"Screen", L"from context");
    telemetry.AddContext(L"session", L"42");
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    telemetry.InstallationCancel(2, L"");
    ASSERT_EQ(Events().size(), 1u);
    // "na" is the value for an unset screen: even a default beats the context.
    EXPECT_EQ(Events()[0].dimensions.at(L"Screen"), L"na");
    EXPECT_EQ(Events()[0].dimensions.at(L"session"), L"42");
}

TEST_F(InstallerTelemetryTest, AnEventTheEngineCannotTakeIsLoggedOnceAndLost) {
    Telemetry telemetry(settings_);
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    // Refused only after the start, so the failure belongs to the single event and not to the
    // engine.
    factory_->refuseEvents = true;
    telemetry.InstallationCancel(2, L"closed");
    EXPECT_TRUE(Events().empty());
    const auto messages = log_.Messages();
    // Counts exact matches of the whole line, so a repeated attempt that logged again would fail
    // the test. The line carries id, result, reason and details, which is all that is left of the
    // lost event.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Failed to send telemetry event: ID: installer_installation_cancel, result: 2, reason: " +
                             platform::WideToUtf8(Installer::GetResultName(2)) + ", details: closed"),
              1);
    // Without an identifier the event is refused with a message of its own, although the factory
    // is still refusing events as well.
    EXPECT_FALSE(telemetry.SendEvent({{L"Hit.Label.1", L"x"}}));
    EXPECT_TRUE(LoggedStartingWith("Failed to send event. Error: missing unique ID"));
}

TEST_F(InstallerTelemetryTest, CompleteCarriesTheDurations) {
    // The five values differ from each other and from their sums, so a metric filled from the
    // wrong setting would show.
    settings_.SetInt("Performance.InstallTime", 1000);
    settings_.SetInt("Performance.OverInstallTime", 250);
    settings_.SetInt("Performance.Product.QueryTime", 30);
    settings_.SetInt("Performance.Product.InstallTime", 700);
    settings_.SetInt("Performance.ZrtUninstall", 9);
    Telemetry telemetry(settings_);
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    telemetry.InstallationComplete(0, L"done");
    ASSERT_EQ(Events().size(), 1u);
    const Dimensions& d = Events()[0].dimensions;
    // Install and over-install time are added: 1000 + 250 = 1250.
    EXPECT_EQ(d.at(L"hit_metric_1"), L"1250");
    EXPECT_EQ(d.at(L"hit_metric_2"), L"30");
    // Metrics 3 and 5 have no setting behind them in this test and are sent as "0", not left out.
    EXPECT_EQ(d.at(L"hit_metric_3"), L"0");
    EXPECT_EQ(d.at(L"hit_metric_4"), L"700");
    EXPECT_EQ(d.at(L"hit_metric_5"), L"0");
    EXPECT_EQ(d.at(L"hit_metric_6"), L"9");
}

TEST_F(InstallerTelemetryTest, StartSendsTheCommandLineWithUserFoldersScrubbed) {
    fs::create_directories(Root() / "home/alice");
    const std::string alice = (Root() / "home/alice").string();
    Telemetry telemetry(settings_);
    // The folder appears twice: once as a complete path component inside quotes, and once as the
    // beginning of a longer folder name, made by the extra "a".
    telemetry.commandLine = platform::Utf8ToWide("install /silent=1 /log=\"" + alice + "/log.txt\" /x=" + alice + "a/y");
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    telemetry.InstallationStart(0);
    // The command line is asked for at each start event, so emptying it here changes the second
    // event without a new start.
    telemetry.commandLine.clear();
    telemetry.InstallationStart(0);
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_EQ(Events()[0].identifier, L"installer_installation_start");
    // Only the complete component becomes {user}; the longer name belongs to a different folder
    // and stays as it is.
    EXPECT_EQ(Events()[0].dimensions.at(L"hit_label_10"),
              platform::Utf8ToWide("install /silent=1 /log=\"{user}/log.txt\" /x=" + alice + "a/y"));
    // An empty command line is reported as "unknown" rather than as empty text.
    EXPECT_EQ(Events()[1].dimensions.at(L"hit_label_10"), L"unknown");
}

TEST_F(InstallerTelemetryTest, DetailsAreScrubbedToo) {
    fs::create_directories(Root() / "home/bob");
    Telemetry telemetry(settings_);
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    telemetry.Checkpoint(0, L"webview_openlink", 0, platform::Utf8ToWide("file://" + (Root() / "home/bob").string() + "/a.html"));
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].dimensions.at(L"Hit.Label.3"), L"file://{user}/a.html");
}

TEST_F(InstallerTelemetryTest, TheRealProcessCommandLineIsSent) {
    // Uses the class itself instead of the Telemetry subclass, whose override would hide the real
    // command line.
    Installer::InstallerTelemetry telemetry(settings_);
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    telemetry.InstallationStart(0);
    ASSERT_EQ(Events().size(), 1u);
    const std::wstring& sent = Events()[0].dimensions.at(L"hit_label_10");
    EXPECT_NE(sent, L"unknown");
    EXPECT_NE(sent.find(L"Installer"), std::wstring::npos) << platform::WideToUtf8(sent);  // the test program's name
}

// Events made while the engine starts in the background wait for it, then go in their order with what they said
// when they were made; an event made as the start ends comes after them.
TEST_F(InstallerTelemetryTest, EventsMadeDuringABackgroundStartGoInOrderOnceItHasStarted) {
    // Closed before the start begins, so no other thread is using the gate yet.
    factory_->gate->held = true;
    {
        Telemetry telemetry(settings_);
        telemetry.AddContext(L"session", L"42");
        ASSERT_TRUE(telemetry.StartTelemetryInBackground(Cache()));
        // Makes sure the engine's start is really in progress; otherwise the events below might be
        // made before it was reached.
        factory_->gate->WaitForAStart();
        // The screen changes between the two events. If the dimensions were collected at sending
        // time, both would say "progress".
        settings_.SetString("Installer.ActiveScreen", L"welcome");
        telemetry.InstallationStart(0);
        settings_.SetString("Installer.ActiveScreen", L"progress");
        telemetry.Checkpoint(0, L"install_started", 7, L"");
        EXPECT_TRUE(Events().empty()) << "an event went before the engine had started";
        factory_->gate->Open();
        // The start may or may not have finished by now, since opening the gate merely lets it go
        // on. In either case this event must come third.
        telemetry.InstallationCancel(2, L"");
    }  // its end waits for the start
    // Read after the block, when the destructor has waited for the background work, so the list no
    // longer changes.
    ASSERT_EQ(Events().size(), 3u);
    EXPECT_EQ(Events()[0].identifier, L"installer_installation_start");
    EXPECT_EQ(Events()[0].dimensions.at(L"Screen"), L"welcome");
    EXPECT_EQ(Events()[1].identifier, L"installer_installation_checkpoint");
    EXPECT_EQ(Events()[1].dimensions.at(L"Screen"), L"progress");
    EXPECT_EQ(Events()[1].dimensions.at(L"hit_metric_1"), L"7");
    EXPECT_EQ(Events()[2].identifier, L"installer_installation_cancel");
    for (const Sent& sent : Events()) EXPECT_EQ(sent.dimensions.at(L"session"), L"42");
}

// A background start that fails takes nothing: the events made during it are dropped silently, as before a start.
TEST_F(InstallerTelemetryTest, EventsMadeDuringABackgroundStartThatFailsAreDroppedSilently) {
    factory_->gate->held = true;
    // Any value other than 0 would do less well as a default, so the failing result is set here,
    // before the start can read it.
    factory_->gate->result = 5;
    {
        Telemetry telemetry(settings_);
        // True although the start fails later: the return value says that the background start was
        // begun, not how it ends.
        ASSERT_TRUE(telemetry.StartTelemetryInBackground(Cache()));
        factory_->gate->WaitForAStart();
        telemetry.InstallationStart(0);
        factory_->gate->Open();
    }
    EXPECT_TRUE(Events().empty());
    // An event refused by a started engine does log this line; events dropped with a failed start
    // do not.
    EXPECT_FALSE(LoggedStartingWith("Failed to send telemetry event"));
    EXPECT_FALSE(LoggedStartingWith("Sending telemetry event"));
}

// Checkpoints come from pool workers: each is handed to the engine whole, one at a time.
TEST_F(InstallerTelemetryTest, ConcurrentCheckpointsAreHandedOverOneAtATime) {
    Telemetry telemetry(settings_);
    ASSERT_TRUE(telemetry.StartTelemetry(Cache()));
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker) {
        // `telemetry` is captured by reference because the workers share it, `worker` by value
        // because the loop goes on changing it.
        workers.emplace_back([&telemetry, worker] {
            for (int i = 0; i < 25; ++i) telemetry.Checkpoint(0, L"w" + std::to_wstring(worker), i, L"");
        });
    }
    // All the workers are joined before the list is read, which also keeps `telemetry` alive for
    // as long as they use it.
    for (std::thread& worker : workers) worker.join();
    // 4 workers with 25 checkpoints each make 100 events; a smaller number would mean that some
    // were lost.
    EXPECT_EQ(Events().size(), 100u);
    EXPECT_FALSE(factory_->recorder->overlapped);
}

struct KeyCase {
    const char* name;
    // Creating a key also creates its missing parents, so naming the deepest key is enough.
    std::vector<const wchar_t*> keys;    // created below HKLM
    bool withInstallPath;                // "install_path" stored in the product key
    bool productKeyKept;
    bool makerKeyKept;
};

class ProductKeyCleanup : public InstallerTelemetryTest, public ::testing::WithParamInterface<KeyCase> {};

// Lets a Telemetry live and end without ever starting it, then looks at which registry keys are
// left. The removal therefore depends neither on an engine nor on events.
TEST_P(ProductKeyCleanup, OnlyEmptyKeysGo) {
    for (const wchar_t* path : GetParam().keys) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, platform::KEY_ALL_ACCESS,
                                           nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        // The value goes into the product key alone, even when a case creates several keys.
        if (GetParam().withInstallPath && std::wstring(path) == L"Software\\Corvane\\QDX") {
            const std::vector<std::uint8_t> data = {'/', 0, 0, 0};
            platform::RegSetValueEx(key, L"install_path", 0, platform::REG_SZ, data.data(), 4);
        }
        // Closed before the Telemetry exists, so the test holds no handle on a key that may be
        // removed.
        platform::RegCloseKey(key);
    }
    { Telemetry telemetry(settings_); }
    // Opens for reading, not with the create call used above, which would bring a removed key
    // back.
    auto exists = [](const wchar_t* path) {
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, 0, platform::KEY_READ, &key) !=
            platform::ERROR_SUCCESS) {
            return false;
        }
        platform::RegCloseKey(key);
        return true;
    };
    EXPECT_EQ(exists(L"Software\\Corvane\\QDX"), GetParam().productKeyKept);
    EXPECT_EQ(exists(L"Software\\Corvane"), GetParam().makerKeyKept);
}

// The product key goes when it has neither values nor subkeys, and the maker key goes when nothing
// is left below it. A subkey or a stored value keeps both; another product's key keeps the maker
// key while the empty product key still goes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductKeyCleanup,
    ::testing::Values(KeyCase{"EmptyBothGo", {L"Software\\Corvane\\QDX"}, false, false, false},
                      KeyCase{"SubkeyKeepsBoth", {L"Software\\Corvane\\QDX\\OEM"}, false, true, true},
                      KeyCase{"InstalledProductKeepsItsValues", {L"Software\\Corvane\\QDX"}, true, true, true},
                      KeyCase{"OtherProductKeepsTheMakerKey", {L"Software\\Corvane\\QDX", L"Software\\Corvane\\Other"},
                              false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installer_telemetry_test
