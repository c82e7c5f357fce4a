#include "QDXInstaller/src/Flows/WebViewFlow.h"

#include "InstallCore/src/DataModel/EventSequence.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/Utility/ThreadTestSupport.h"
#include "QDXInstaller/src/Flows/InstalledProgramsListCommand.h"
#include "QDXInstaller/src/Flows/ProgressUpdate.h"
#include "QDXInstaller/src/Flows/SilentFlow.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace web_view_flow_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks with a fixed answer: the types in `failing` fail.
class FixedOSCheck : public Installer::OSCheck {
public:
    // An empty `during` means the check answers at once; a callable that blocks keeps the OS
    // check, and so the whole prerequisite step, running for as long as a test needs.
    FixedOSCheck(const InstallCore::SettingManager& settings, bool pass, std::function<void()> during)
        : OSCheck(settings), pass_(pass), during_(std::move(during)) {}
    bool Check() override {
        // The callback comes before the answer, so a test can act while the check is still
        // unfinished. The guard is needed because calling an empty std::function throws.
        if (during_) during_();
        return pass_;
    }
    int GetError() override { return 1; }

private:
    bool pass_;
    std::function<void()> during_;
};

class FixedOverInstallCheck : public Installer::OverInstallCheck {
public:
    explicit FixedOverInstallCheck(bool pass) : pass_(pass) {}
    bool Check() override { return pass_; }

private:
    bool pass_;
};

class FixedInternalCheck : public Installer::InternalProductCheck {
public:
    FixedInternalCheck(const InstallCore::ResourceManager& resources, const InstallCore::SettingManager& settings,
                       bool pass)
        : InternalProductCheck(resources, settings), pass_(pass) {}
    bool Check() override { return pass_; }

private:
    bool pass_;
};

class FixedCompetitorCheck : public Installer::CompetitorCheck {
public:
    FixedCompetitorCheck(const InstallCore::ResourceManager& resources, bool pass)
        : CompetitorCheck(resources), pass_(pass) {}
    bool Check(InstallCore::AppsAndFeatures&) override { return pass_; }

private:
    bool pass_;
};

// Replaces the four check factories, so the flow's own planning and progress code runs while the
// outcome of each check is set by the test. Each factory asks Passes for its own step type, and
// only the OS check gets the callback.
class FixedComponents : public Installer::ComponentManager {
public:
    FixedComponents(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                    InstallCore::EventManager& events, std::set<std::int32_t> failing, std::function<void()> duringOS)
        : ComponentManager(resources, settings, events), failing_(std::move(failing)), duringOS_(std::move(duringOS)) {}
    std::shared_ptr<Installer::OSCheck> CreateOSCheck() override {
        // The callable is copied into every OS check created, so repeated checks all run the same
        // one; what it captures by reference is shared between them.
        return std::make_shared<FixedOSCheck>(settings_, Passes(Installer::PrereqStep::kOS), duringOS_);
    }
    std::shared_ptr<Installer::OverInstallCheck> CreateOverInstallCheck() override {
        return std::make_shared<FixedOverInstallCheck>(Passes(Installer::PrereqStep::kOverInstall));
    }
    std::shared_ptr<Installer::InternalProductCheck> CreateInternalProductCheck() override {
        return std::make_shared<FixedInternalCheck>(resources_, settings_,
                                                    Passes(Installer::PrereqStep::kInternalProducts));
    }
    std::shared_ptr<Installer::CompetitorCheck> CreateCompetitorCheck() override {
        return std::make_shared<FixedCompetitorCheck>(resources_, Passes(Installer::PrereqStep::kExternalProducts));
    }

private:
    // A type that is not in the set passes, so the empty default set lets all four checks succeed.
    // With {2} the OS check, type 1, passes and the over-install check fails.
    bool Passes(std::int32_t type) const { return failing_.count(type) == 0; }
    std::set<std::int32_t> failing_;
    std::function<void()> duringOS_;
};

// The real controller with one seam: it hands out FixedComponents instead of the normal component
// manager. Everything else, including the choice and replacement of flows, is inherited behaviour
// under test.
class TestController : public Installer::WebViewAppController {
public:
    TestController(flow_test_support::Models& models, Installer::InstallerTelemetry& telemetry,
                   std::set<std::int32_t> failing, std::function<void()> duringOS)
        : WebViewAppController(models.settings, models.resources, telemetry),
          models_(models),
          failing_(std::move(failing)),
          duringOS_(std::move(duringOS)) {}

protected:
    // The set and the callback are copied, not moved, so a second call would build a manager with
    // the same answers. The event manager is dereferenced here, so it has to exist before this is
    // called.
    std::unique_ptr<Installer::ComponentManager> MakeComponentManager() override {
        return std::make_unique<FixedComponents>(models_.resources, models_.settings, *GetEventManager(), failing_,
                                                 duringOS_);
    }

private:
    // Held by reference, so the models must outlive the controller; the fixture destroys the
    // controller in TearDown, while its models still exist.
    flow_test_support::Models& models_;
    std::set<std::int32_t> failing_;
    std::function<void()> duringOS_;
};

// The window as the flow sees it: every call recorded; `onEnableClose` lets a test look at the flow at that moment.
class RecordingPresenter : public InstallCore::IWebViewPresenter {
public:
    void Minimize() override { Record("minimize"); }
    void Exit() override { Record("exit"); }
    // The function name and its arguments are joined with single spaces into one string, so a test
    // can compare a whole script call at once: one argument gives "invoke processMessage {...}".
    void InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments, std::int32_t count) override {
        std::string call = "invoke " + platform::WideToUtf8(function);
        for (std::int32_t i = 0; i < count; ++i) call += " " + platform::WideToUtf8(arguments[i]);
        Record(call);
    }
    void EnableClose(bool enable) override {
        std::string call = enable ? "close true" : "close false";
        // The callback runs before Record takes the lock, so it may look at the flow, or even call
        // Calls, without locking the same mutex twice. Its text becomes part of the entry, as in
        // "close false attempts 0".
        if (onEnableClose) call += " " + onEnableClose();
        Record(call);
    }

    // Returns a copy made under the lock, so a comparison works on a fixed list even if another
    // thread records a call meanwhile.
    std::vector<std::string> Calls() {
        std::scoped_lock lock(lock_);
        return calls_;
    }

    // Read without the lock, so a test sets it before it triggers the event that leads to
    // EnableClose.
    std::function<std::string()> onEnableClose;

private:
    void Record(std::string call) {
        std::scoped_lock lock(lock_);
        calls_.push_back(std::move(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

// A started page-driven flow on a real controller; the check and progress events it raises are recorded in order.
class WebViewFlowTest : public ::testing::Test {
protected:
    // `duringOS` runs inside every OS check.
    void Begin(std::set<std::int32_t> failing = {}, std::function<void()> duringOS = {}) {
        // Settings a case depends on are written before Begin, so that they are in place when the
        // controller and its flow are set up.
        controller_ = std::make_unique<TestController>(models_, checkpoints_, std::move(failing), std::move(duringOS));
        // Initialize comes before the subscriptions because they go to the controller's event
        // manager.
        ASSERT_TRUE(controller_->Initialize());
        // One sequence serves all the subscriptions, so events of different names end up in a
        // single ordered list. The payload follows the name after a space, and only if there is
        // one: a check start is recorded as its bare name, a progress update as name and payload.
        sequence_ = std::make_shared<InstallCore::EventSequence>([this](const std::string& name, const std::wstring& data) {
            std::scoped_lock lock(lock_);
            events_.push_back(name + (data.empty() ? "" : " " + platform::WideToUtf8(data)));
        });
        // Only these names are recorded. An exact comparison of Events therefore says nothing
        // about other events, such as the page events that tests trigger themselves.
        for (const char* name : {"os.check.started", "overinstall.check.started", "internal.product.check.started",
                                 "external.product.check.started", "precheck.progress.update",
                                 "install.progress.update", "overinstall.started", "overinstall.succeeded",
                                 "overinstall.failed"}) {
            handles_.push_back(controller_->GetEventManager()->SubscribeInOrder(name, sequence_));
        }
        // The cast checks that a presenter is given the page-driven flow and gives access to
        // members the base type may not offer. The pointer is only borrowed: the controller owns
        // the flow and can replace it, after which flow_ must not be used.
        flow_ = dynamic_cast<Installer::WebViewFlow*>(controller_->GetFlow(&presenter_));
        ASSERT_NE(flow_, nullptr);
        // Started only after the recorder is attached, so that nothing the flow raises is missed.
        flow_->Start();
    }
    // Triggers and then drains, so the caller can assert on the result at once. It cannot be used
    // while a check is held open, since the drain would then wait for a step that only the caller
    // can release. A failed ASSERT here leaves this helper, not the calling test.
    void Trigger(const char* event, const std::wstring& payload = {}) {
        ASSERT_TRUE(controller_->GetEventManager()->Trigger(event, payload));
        flow_test_support::Drain(*controller_);
    }
    std::vector<std::string> Events() {
        // Drained before the lock is taken: the recorder needs the same lock to store an event, so
        // draining while holding it could block the very events being waited for.
        flow_test_support::Drain(*controller_);
        std::scoped_lock lock(lock_);
        return events_;
    }
    void TearDown() override {
        // The recorder's callback writes to this fixture, so the sequence is closed before the
        // controller goes. The pointer is null when a test never got as far as creating it.
        if (sequence_) sequence_->Close();
        controller_.reset();
    }

    InstallCore::testing::LoggedSession log_;
    flow_test_support::Models models_;
    // Built from models_.settings, so it must stay declared after models_.
    flow_test_support::RecordingCheckpoints checkpoints_{models_.settings};
    RecordingPresenter presenter_;
    std::unique_ptr<TestController> controller_;
    // Null until Begin has succeeded; not owned.
    Installer::WebViewFlow* flow_ = nullptr;
    std::shared_ptr<InstallCore::EventSequence> sequence_;
    std::vector<InstallCore::EventManager::ListenerHandle> handles_;
    std::mutex lock_;
    std::vector<std::string> events_;
};

// Builds the expected entry in the recorder's own form, name, space, payload. The payload comes
// from the same ProgressUpdate function the installer offers, so the tests fix the type, percent
// and final flag but not the exact payload text.
std::string Progress(std::int32_t type, std::int32_t percent, bool final) {
    return "precheck.progress.update " + platform::WideToUtf8(Installer::ProgressUpdate::Payload(type, percent, final));
}

// Compared as bare names, so a check start that carried a payload would fail the plan tests.
constexpr const char* kOS = "os.check.started";
constexpr const char* kOverInstall = "overinstall.check.started";
constexpr const char* kInternal = "internal.product.check.started";
constexpr const char* kExternal = "external.product.check.started";

// One prerequisite request together with the settings and check results it meets.
struct PlanCase {
    const char* name;
    // The payload as the page sends it. Text that is not JSON selects the default plan, while
    // valid JSON without usable types selects an empty one.
    std::wstring request;
    bool externalDisabled;
    bool migration;
    // Step types whose check fails: 1 is the OS check, 2 the over-install check.
    std::set<std::int32_t> failing;
    std::vector<std::string> expected;  // check starts and progress, in order
};

class WebViewFlowPlan : public WebViewFlowTest, public ::testing::WithParamInterface<PlanCase> {};

// Compares the complete event list, so a check that is missing, extra or out of order fails as
// well as a wrong percent.
TEST_P(WebViewFlowPlan, ChecksAndProgressFollowTheRequest) {
    const PlanCase& c = GetParam();
    models_.settings.SetBool("Installer.ExternalIncompatCheckDisabled", c.externalDisabled);
    models_.settings.SetBool("Installer.MigrationMode", c.migration);
    Begin(c.failing);
    Trigger("Flow.Start.Prerequisite.Check", c.request);
    EXPECT_THAT(Events(), ElementsAreArray(c.expected));
    const std::vector<std::string> messages = log_.Messages();
    // Counted instead of searched for, so the cases without migration prove that the line is
    // absent and the migration case that it is logged just once.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Disable checks for over-install and incompatible products due to migration mode"),
              c.migration ? 1 : 0);
}

// Before check i of n, counted from 0, the percent is 100 * i / n rounded to the nearest whole: 0,
// 25, 50, 75 for four checks and 0, 33, 67 for three, where 66.7 rounds up. Success ends with a
// final update of 100 that carries the last type. A failure ends the plan with a final update that
// repeats the failed check's own percent, so a failed second check of four ends at 25. An empty
// plan reports only type 0 at 100. Disabling the external check shortens the default plan but not
// a request that names it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebViewFlowPlan,
    ::testing::Values(
        PlanCase{"NamedChecksIgnoreTheExternalSetting", LR"({"types":["os","external_incompatible_products"]})", true,
                 false, {},
                 {Progress(1, 0, false), kOS, Progress(4, 50, false), kExternal, Progress(4, 100, true)}},
        PlanCase{"TextThatIsNotJsonRunsAllFour", L"", false, false, {},
                 {Progress(1, 0, false), kOS, Progress(2, 25, false), kOverInstall, Progress(3, 50, false), kInternal,
                  Progress(4, 75, false), kExternal, Progress(4, 100, true)}},
        PlanCase{"DefaultWithoutTheExternalCheckRoundsThirds", L"", true, false, {},
                 {Progress(1, 0, false), kOS, Progress(2, 33, false), kOverInstall, Progress(3, 67, false), kInternal,
                  Progress(3, 100, true)}},
        PlanCase{"EmptyTypesRunNothing", LR"({"types":[]})", false, false, {}, {Progress(0, 100, true)}},
        PlanCase{"NoTypesRunNothing", L"{}", false, false, {}, {Progress(0, 100, true)}},
        PlanCase{"NamesAreCaseSensitive", LR"({"types":["OS","Overinstall"]})", false, false, {},
                 {Progress(0, 100, true)}},
        PlanCase{"MigrationKeepsOnlyTheOSCheck", L"", false, true, {}, {Progress(1, 0, false), kOS, Progress(1, 100, true)}},
        PlanCase{"FailedOSCheckStopsThePlan", L"", false, false, {1}, {Progress(1, 0, false), kOS, Progress(1, 0, true)}},
        PlanCase{"FailedOverInstallCheckEndsAtItsPercent", L"", false, false, {2},
                 {Progress(1, 0, false), kOS, Progress(2, 25, false), kOverInstall, Progress(2, 25, true)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebViewFlowTest, PageMessagesGoThroughTheBridgeToThePresenterUntilItIsReleased) {
    // Gives the bridge a known value to look up, so the reply can be compared word for word.
    ASSERT_TRUE(models_.resources.SetString(L"window.title", L"Corvane"));
    Begin();
    const wchar_t* request =
        LR"({"type":"request","sender":"p","category":"resource","action":"get","param":"{\"id\":\"window.title\"}"})";
    flow_->ScriptNotify(request);
    // A null message is ignored: the count below stays at the one reply to the real request.
    flow_->ScriptNotify(nullptr);
    ASSERT_EQ(presenter_.Calls().size(), 1u);
    // The reply names the request's sender as its requester and turns "get" into "got". Its param
    // is JSON held inside a JSON string, which is why the inner quotes are escaped.
    EXPECT_EQ(presenter_.Calls()[0],
              R"(invoke processMessage {"type":"response","requester":"p","category":"resource","action":"got",)"
              R"("param":"{\"id\":\"window.title\",\"value\":\"Corvane\"}"})");
    // From here on neither a page message nor the exit event may reach the presenter. The exit
    // step itself still runs, as its log line shows, so the flow has to cope with having no
    // presenter.
    flow_->ReleasePresenter();
    flow_->ScriptNotify(request);
    Trigger("Flow.Exit");
    EXPECT_EQ(presenter_.Calls().size(), 1u);
    EXPECT_THAT(log_.Messages(), Contains("Exit installer"));
}

// A presenter gets the page-driven flow and keeps it whatever presenter asks later; a background installation
// replaces it by the silent flow.
TEST_F(WebViewFlowTest, ThePresentersFlowStaysUntilTheSilentFlowReplacesIt) {
    Begin();
    RecordingPresenter other;
    // Returning the same pointer shows that the second presenter is not adopted; the exit below
    // then goes to the first one only.
    EXPECT_EQ(controller_->GetFlow(&other), flow_);
    Trigger("Flow.Exit");
    EXPECT_THAT(presenter_.Calls(), ElementsAre("exit"));
    EXPECT_TRUE(other.Calls().empty());
    // Unlike GetFlow, CreateFlow does not hand back the flow that exists: it releases that flow
    // and makes a new one, and a null presenter selects the silent kind.
    Installer::BaseFlow* silent = controller_->CreateFlow(nullptr);
    EXPECT_NE(dynamic_cast<Installer::SilentFlow*>(silent), nullptr);
    EXPECT_THAT(log_.Messages(), Contains("Release existing flow"));
    // The old flow has been released by the controller, so the borrowed pointer is cleared before
    // anything can use it.
    flow_ = nullptr;
    // The replaced flow's page events have no handler any more.
    Trigger("Flow.Exit");
    // Still the single "exit" from before the replacement.
    EXPECT_THAT(presenter_.Calls(), ElementsAre("exit"));
}

TEST_F(WebViewFlowTest, ExitClosesTheWindow) {
    Begin();
    Trigger("flow.exit");  // event names fold case
    EXPECT_THAT(presenter_.Calls(), ElementsAre("exit"));
}

// The window cannot be closed while the installation runs: closing is disabled before the installation begins
// and enabled again once it has ended (here it fails: nothing to install).
TEST_F(WebViewFlowTest, ClosingIsDisabledForTheWholeInstallation) {
    Begin();
    // Records the attempt counter at the moment of each EnableClose call. This is what proves the
    // order: 0 when closing is disabled means no attempt has begun, 1 when it is enabled again
    // means the attempt has been counted.
    presenter_.onEnableClose = [this] { return "attempts " + std::to_string(flow_->GetInstallAttempts()); };
    Trigger("Flow.Start.Installation");
    EXPECT_THAT(presenter_.Calls(), ElementsAre("close false attempts 0", "close true attempts 1"));
    EXPECT_THAT(log_.Messages(), Contains("Product installation failed"));
}

// The over-install too: the window stays open until the product has taken its settings or refused them (here the
// product's settings service is absent), and the page learns the step at once and the end.
TEST_F(WebViewFlowTest, ClosingIsDisabledForTheWholeOverInstallationAndThePageSeesItsStep) {
    Begin();
    presenter_.onEnableClose = [this] { return "attempts " + std::to_string(flow_->GetInstallAttempts()); };
    Trigger("Flow.Start.OverInstallation");
    EXPECT_THAT(presenter_.Calls(), ElementsAre("close false attempts 0", "close true attempts 1"));
    EXPECT_THAT(log_.Messages(), Contains("Overinstallation failed"));
    const std::string progress = "install.progress.update ";
    const std::vector<std::string> events = Events();
    // The over-install reports as type 4. It starts at 0 percent and, because it fails, ends with
    // a final update that is still at 0. Contains checks that both are present, not which came
    // first.
    EXPECT_THAT(events, Contains(progress + platform::WideToUtf8(Installer::ProgressUpdate::Payload(4, 0, false))));
    EXPECT_THAT(events, Contains(progress + platform::WideToUtf8(Installer::ProgressUpdate::Payload(4, 0, true))));
    EXPECT_THAT(events, Contains(HasSubstr("overinstall.failed")));
}

// Matches by prefix because the counted lines end differently, with an event name or a running
// count.
std::size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(),
                                                  [&](const std::string& line) { return line.starts_with(prefix); }));
}

// The host may report the page ready again and again: the flow subscribes its page events once, so each page event
// still runs its step once, and the later starts are logged at growing intervals.
TEST_F(WebViewFlowTest, TheFlowStartsOnceAndNeverSubscribesTwice) {
    Begin();
    // Begin has already started the flow, so all 1000 of these are surplus.
    for (int i = 0; i < 1000; ++i) flow_->Start();
    for (const char* event : {"Flow.Start.Prerequisite.Check", "Flow.Start.Installation", "Flow.Start.OverInstallation",
                              "Flow.Launch.InstalledApp", "Flow.Launch.AddRemovePrograms", "Flow.Start.ZrtUninstall",
                              "Flow.Exit"}) {
        // The direct proof that no start subscribed again: each page event has exactly one
        // listener after 1001 starts.
        EXPECT_EQ(controller_->GetEventManager()->ListenerCount(event), 1u) << event;
    }
    Trigger("Flow.Exit");
    EXPECT_THAT(presenter_.Calls(), ElementsAre("exit"));
    const std::vector<std::string> messages = log_.Messages();
    EXPECT_THAT(messages, Contains("Ignored a flow start: the flow has already started (1 ignored)"));
    EXPECT_THAT(messages, Contains("Ignored a flow start: the flow has already started (512 ignored)"));
    // Lines appear when the ignored count is a power of two. From 1 to 512 that makes ten; the
    // next would come at 1024, which 1000 starts do not reach.
    EXPECT_EQ(CountStartingWith(messages, "Ignored a flow start"), 10u);  // the 1st, 2nd, 4th ... 512th
}

// A first start and the ones that follow it. Trigger drains after each, so the later events arrive
// when the first run has ended, not while it is still going.
struct SecondStartCase {
    const char* name;
    const char* first;
    std::vector<const char*> later;
};

class WebViewFlowOneInstallation : public WebViewFlowTest, public ::testing::WithParamInterface<SecondStartCase> {};

// One installation or over-installation per run: once one has run, every later start of either is logged and
// ignored, tells the page nothing and leaves the run's result as it was.
TEST_P(WebViewFlowOneInstallation, LaterStartsAreLoggedAndIgnored) {
    const SecondStartCase& c = GetParam();
    Begin();
    Trigger(c.first);
    // The first run's calls, result and attempt count are kept as the reference, so the test need
    // not know how that run ends, only that later starts change none of it.
    const std::vector<std::string> callsAfterFirst = presenter_.Calls();
    const std::int32_t resultAfterFirst = controller_->GetAppError();
    const std::int32_t attemptsAfterFirst = flow_->GetInstallAttempts();
    for (const char* later : c.later) Trigger(later);

    EXPECT_EQ(presenter_.Calls(), callsAfterFirst);
    EXPECT_EQ(controller_->GetAppError(), resultAfterFirst);
    EXPECT_EQ(flow_->GetInstallAttempts(), attemptsAfterFirst);
    const std::vector<std::string> messages = log_.Messages();
    // Neither prefix is the beginning of the other, so no line is counted twice and a sum of 1
    // means that one of the two kinds ran, once.
    EXPECT_EQ(CountStartingWith(messages, "Start installation") + CountStartingWith(messages, "Start overinstallation"),
              1u);
    for (const char* later : c.later) {
        EXPECT_THAT(messages, Contains(HasSubstr(std::string("Ignored page event ") + later +
                                                 ": this run has already started its installation")));
    }
    // The loop above finds a line for each later event; the total makes sure there is no further
    // one.
    EXPECT_EQ(CountStartingWith(messages, "Ignored page event"), c.later.size());
}

// Covers both first kinds, each followed by itself and by the other, since the two share one start
// per run.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebViewFlowOneInstallation,
    ::testing::Values(
        SecondStartCase{"InstallationThenBoth", "Flow.Start.Installation",
                        {"Flow.Start.Installation", "Flow.Start.OverInstallation"}},
        SecondStartCase{"OverInstallationThenBoth", "Flow.Start.OverInstallation",
                        {"Flow.Start.OverInstallation", "Flow.Start.Installation"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A page event triggered again while its step still runs is ignored: the checks run once, and no worker waits to
// run them again.
TEST_F(WebViewFlowTest, AStepTriggeredAgainWhileItRunsIsIgnored) {
    // The OS check's callback uses both objects by reference, so no OS check may run once this
    // test body has ended.
    InstallCore::testing::Counter entered;
    InstallCore::testing::Gate release;
    Begin({}, [&] {
        entered.Add();
        release.Wait();
    });
    const std::wstring request = LR"({"types":["os"]})";
    InstallCore::EventManager& events = *controller_->GetEventManager();
    // Triggered on the event manager directly, because the Trigger helper would drain and so wait
    // for the check that is held at the gate.
    ASSERT_TRUE(events.Trigger("Flow.Start.Prerequisite.Check", request));
    // Waits until the check is inside its callback, so the four triggers that follow surely meet a
    // step that is still running.
    ASSERT_TRUE(entered.WaitFor(1));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(events.Trigger("Flow.Start.Prerequisite.Check", request));
    // The gate may open only after all four triggers have been handled. Opened earlier, the first
    // step could finish and a late trigger would start a second one. The fourth can be waited for
    // because 4 is a count that gets logged.
    ASSERT_TRUE(InstallCore::testing::WaitUntil([this] {
        const std::vector<std::string> messages = log_.Messages();
        return std::find_if(messages.begin(), messages.end(), [](const std::string& line) {
                   return line.find("(4 ignored)") != std::string::npos;
               }) != messages.end();
    }));
    // Must come before Events, which drains and would otherwise wait for the held check.
    release.Open();
    EXPECT_THAT(Events(), ElementsAre(Progress(1, 0, false), kOS, Progress(1, 100, true)));
    // The event list shows one run of the plan; this confirms that the check body was entered once
    // too.
    EXPECT_EQ(entered.Value(), 1u);
    EXPECT_THAT(log_.Messages(),
                Contains("Ignored page event Flow.Start.Prerequisite.Check: the one before is still being handled "
                         "(1 ignored)"));
}

// Writes the command as a REG_MULTI_SZ value: each string in UTF-16LE with a two-byte zero after
// it, and one more two-byte zero to end the list. For "/bin/true" and "--list" that is 18 + 2 + 12
// + 2 + 2 = 36 bytes.
void WriteInstalledProgramsCommand(const std::vector<std::wstring>& elements) {
    std::vector<std::uint8_t> data;
    for (const std::wstring& element : elements) {
        const std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(element);
        data.insert(data.end(), bytes.begin(), bytes.end());
        data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), {0, 0});
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, Installer::InstalledProgramsListCommand::kKey, 0,
                                       nullptr, 0, platform::KEY_SET_VALUE, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    // The size is passed in bytes and includes the closing zeros, as the registry expects for this
    // type.
    ASSERT_EQ(platform::RegSetValueEx(key, Installer::InstalledProgramsListCommand::kValue, 0, platform::REG_MULTI_SZ,
                                      data.data(), static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

// One machine setting and page payload, with the outcome expected for an ordinary user; the test
// adjusts the outcome when it runs as root.
struct ProgramsListCase {
    const char* name;
    // The program first, then its arguments, one list element each.
    std::vector<std::wstring> command;  // empty: no setting
    std::wstring payload;
    // Null when the case has no particular line to look for.
    const char* expectedLine;  // logged
    bool started;
};

class WebViewFlowProgramsList : public WebViewFlowTest, public ::testing::WithParamInterface<ProgramsListCase> {};

TEST_P(WebViewFlowProgramsList, TheMachinesCommandRunsUnlessTesting) {
    const ProgramsListCase& c = GetParam();
    // An empty command writes nothing at all, so that case meets a missing value, not an empty
    // list.
    if (!c.command.empty()) WriteInstalledProgramsCommand(c.command);
    Begin();
    Trigger("Flow.Launch.AddRemovePrograms", c.payload);
    const std::vector<std::string> messages = log_.Messages();
    EXPECT_THAT(messages, Contains("Launch add/remove programs"));
    if (c.expectedLine != nullptr) {
        EXPECT_THAT(messages, Contains(HasSubstr(c.expectedLine)));
    }
    // Root starts the command only as the user of a running UI host, which this test has none of.
    const bool started = c.started && !platform::IsPrivileged();
    // Only a case that would otherwise start the program must log the refusal; the others stop
    // earlier for their own reasons.
    if (c.started && !started) {
        EXPECT_THAT(messages, Contains("Refused to open the installed programs list: no UI host is running, so no "
                                       "user but root would run it"));
    }
    // Checked for every case, so those that start nothing prove it by a count of 0, whatever other
    // line they log.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& line) { return line.starts_with("Opened the installed programs list"); }),
              started ? 1 : 0);
}

// The payload "test" stops the launch even though the command is valid, which the last case shows
// by starting the same program without it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebViewFlowProgramsList,
    ::testing::Values(
        ProgramsListCase{"NoSettingIsSkipped", {}, L"", "No command to open the installed programs list; skipped", false},
        ProgramsListCase{"MissingProgram", {L"/nonexistent/qdx-programs-list"}, L"",
                         "Installed programs list program doesn't exist: /nonexistent/qdx-programs-list", false},
        ProgramsListCase{"TestModeStartsNothing", {L"/bin/true"}, L"test", nullptr, false},
        ProgramsListCase{"Started", {L"/bin/true", L"--list"}, L"", nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebViewFlowTest, OlderProductUninstallWithoutAnOlderProductFoundDoesNothing) {
    Begin();
    Trigger("Flow.Start.ZrtUninstall");
    EXPECT_THAT(log_.Messages(), Contains("Launch ZRT uninstallation"));
    // The first line proves that the event was handled; the absence of any line about an older
    // product proves that the step went no further.
    EXPECT_THAT(log_.Messages(), Not(Contains(HasSubstr("older product"))));
}

}  // namespace
}  // namespace web_view_flow_test
