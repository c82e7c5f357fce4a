/*
 * Plays the web page against the script data bridge: JSON requests go in through ReceiveData, and
 * whatever the bridge sends back is collected by a recording page object. Replies arrive before
 * ReceiveData returns, while event deliveries come later from the thread pool behind the event
 * manager, so tests wait for a message count or for pending jobs before they judge deliveries. The
 * param field is JSON text inside a JSON string, which is why checks often parse twice. The tests
 * cover the message format, the access table for events and settings, subscriptions for each
 * sender, the limits, and the order and end of deliveries.
 */
#include "InstallCore/src/UIFramework/ScriptDataBridge.h"

#include "InstallCore/include/WebView/ScriptAsyncInvoker.h"
#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/UIFramework/PageAccessPolicy.h"
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/Utility/ThreadPool.h"
#include "InstallCore/tests/Utility/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace script_data_bridge_test {
namespace {

using InstallCore::EventManager;
using InstallCore::JSONParser;
using InstallCore::PageAccessPolicy;
using InstallCore::ScriptDataBridge;
using Access = PageAccessPolicy::Access;

// The page's side: every "processMessage" call, in order.
class PageRecorder final : public InstallCore::ScriptAsyncInvoker {
public:
    void InvokeScriptAsync(const std::wstring& function, const std::wstring& argument) override {
        {
            // The message is stored before the counter goes up, so a thread that has waited for n
            // messages finds at least n of them in the list.
            std::scoped_lock lock(mutex_);
            EXPECT_EQ(function, L"processMessage");
            messages_.push_back(argument);
        }
        count_.Add();
    }
    // Returns a copy made under the lock, so a test can walk through it while pool threads go on
    // adding deliveries.
    std::vector<std::wstring> Messages() {
        std::scoped_lock lock(mutex_);
        return messages_;
    }
    // The count runs from the start of the test and includes replies as well as deliveries, so a
    // caller has to add the messages already received.
    bool WaitFor(std::size_t count) { return count_.WaitFor(count); }

private:
    std::mutex mutex_;
    std::vector<std::wstring> messages_;
    InstallCore::testing::Counter count_;
};

// Takes param as plain JSON text; storing it with SetString makes it a string, so its quotes are
// escaped in the result. The default sender explains the "requester":"page" in the expected
// replies.
std::wstring Request(const std::wstring& category, const std::wstring& action, const std::wstring& param,
                     const std::wstring& sender = L"page") {
    JSONParser request;
    // Parsing an empty object first gives the setters an object to add their fields to.
    request.Parse(L"{}");
    request.SetString(L"type", L"request");
    request.SetString(L"sender", sender);
    request.SetString(L"category", category);
    request.SetString(L"action", action);
    request.SetString(L"param", param);
    return request.ToString();
}

class ScriptDataBridgeTest : public ::testing::Test {
protected:
    // Sets things up in order of dependence: the event manager runs its deliveries on the pool,
    // the settings work through the parser, and the bridge uses all of them. The pool has two
    // workers, so deliveries could overlap or overtake one another unless the event manager orders
    // them.
    ScriptDataBridgeTest() : pool_(2, 0, false) {
        EXPECT_TRUE(pool_.Start());
        EXPECT_TRUE(parser_.Initialize());
        EXPECT_TRUE(settings_.Initialize());
        events_ = std::make_unique<EventManager>(pool_);
        bridge_ = std::make_unique<ScriptDataBridge>(resources_, settings_, *events_, page_);
    }
    ~ScriptDataBridgeTest() override {
        // The bridge goes first because it removes its listeners from the event manager, which
        // must still exist then. The pool is stopped next, so no delivery is running when settings
        // and parser are taken down and the members are destroyed.
        bridge_.reset();
        pool_.Stop(true);
        settings_.Uninitialize();
        parser_.Uninitialize();
    }

    // The one reply a request produced.
    std::wstring Reply(const std::wstring& request) {
        // Counts messages before and after the call, without waiting. This works only while no
        // event delivery is pending, since a delivery arriving in between would be counted as a
        // second reply. With no reply the result is empty.
        const std::size_t before = page_.Messages().size();
        bridge_->ReceiveData(request);
        const auto messages = page_.Messages();
        EXPECT_EQ(messages.size(), before + 1) << "request: " << std::string(request.begin(), request.end());
        return messages.size() > before ? messages.back() : L"";
    }

    InstallCore::ThreadPool pool_;
    InstallCore::SettingParser parser_;
    InstallCore::SettingManager settings_{parser_};
    InstallCore::ResourceManager resources_;
    std::unique_ptr<EventManager> events_;
    PageRecorder page_;
    std::unique_ptr<ScriptDataBridge> bridge_;
};

// Checks the table through sample names. Matching ignores case, and a prefix rule needs something
// after the dot: "Flow.Exit" may be triggered, but "Flow." and "Flowing" may not. Rights differ by
// kind of access, so the page may subscribe to "Install.Succeeded" without being able to raise it.
TEST(PageAccessPolicy, FollowsTheOneTable) {
    struct Case {
        Access access;
        const wchar_t* name;
        bool allowed;
    };
    const Case cases[] = {
        {Access::TriggerEvent, L"UI.EULA.Accepted", true},
        {Access::TriggerEvent, L"ui.eula.accepted", true},
        {Access::TriggerEvent, L"Flow.Start.Installation", true},
        {Access::TriggerEvent, L"Flow.Exit", true},
        {Access::TriggerEvent, L"Flow.", false},
        {Access::TriggerEvent, L"Telemetry.WebView.PageLoaded", true},
        {Access::TriggerEvent, L"Install.Succeeded", false},
        {Access::TriggerEvent, L"INSTALL.SUCCEEDED", false},
        {Access::TriggerEvent, L"Precheck.Progress.Update", false},
        {Access::TriggerEvent, L"Flowing", false},
        {Access::SubscribeEvent, L"Install.Succeeded", true},
        {Access::SubscribeEvent, L"Precheck.Progress.Update", true},
        {Access::SubscribeEvent, L"OS.Check.Failed", true},
        {Access::SubscribeEvent, L"Internal.Product.Check.Started", true},
        {Access::SubscribeEvent, L"External.Product.Check.Succeeded", true},
        {Access::SubscribeEvent, L"OverInstall.Check.Failed", true},
        {Access::SubscribeEvent, L"Precheck.Other", false},
        {Access::SubscribeEvent, L"OverInstall.Started", true},
        {Access::SubscribeEvent, L"UninstallZRT.Failed", true},
        {Access::SubscribeEvent, L"Cleanup.Succeeded", true},
        {Access::SubscribeEvent, L"Flow.Exit", false},
        {Access::SubscribeEvent, L"Telemetry.WebView.PageLoaded", false},
        {Access::WriteSetting, L"Installer.ActiveScreen", true},
        {Access::WriteSetting, L"product.eulaversion", true},
        {Access::WriteSetting, L"Installer.DesktopShortcut", true},
        {Access::WriteSetting, L"UI.ShowEULA", false},
        {Access::WriteSetting, L"InstallScriptVariables.INSTALL_DIR", false},
        {Access::WriteSetting, L"Installer.SilentMode", false},
        {Access::WriteSetting, L"Installer.UpdateCheckDisabled", false},
        {Access::ReadSetting, L"UI.ShowEULA", true},
        {Access::ReadSetting, L"Installer.PotentialQdxOverinstall", true},
        {Access::ReadSetting, L"Installer.DisplayDirectionRtl", true},
        {Access::ReadSetting, L"Installer.ActiveScreen", true},
        {Access::ReadSetting, L"Installer.DisplayCulture", true},
        {Access::ReadSetting, L"Installer.LogFolder", true},
        {Access::WriteSetting, L"Installer.LogFolder", false},
        {Access::WriteSetting, L"Installer.DisplayCulture", false},
        {Access::ReadSetting, L"Installer.LogFolder", true},
        {Access::WriteSetting, L"Installer.LogFolder", false},
        {Access::ReadSetting, L"InstallScriptVariables.INSTALL_DIR", false},
        {Access::ReadSetting, L"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PageAccessPolicy::IsAllowed(c.access, c.name), c.allowed) << std::string(c.name, c.name + std::wcslen(c.name));
    }
    // A name with a NUL inside is never allowed, whatever precedes it.
    EXPECT_FALSE(PageAccessPolicy::IsAllowed(Access::WriteSetting, std::wstring(L"Installer.ActiveScreen\0x", 24)));
    // Every setting the page may write, it may read.
    for (const auto& rule : PageAccessPolicy::Rules()) {
        // Uses the pattern of a write rule as the name to read, so adding a writable setting
        // without a matching read rule fails here.
        if (rule.access == Access::WriteSetting) {
            EXPECT_TRUE(PageAccessPolicy::IsAllowed(Access::ReadSetting, rule.pattern));
        }
    }
}

TEST_F(ScriptDataBridgeTest, RepliesFollowTheMessageFormat) {
    ASSERT_TRUE(resources_.SetString(L"welcome.title", L"Welcome \u00e9"));
    // The text was stored under "welcome.title" and is found despite the different case, while the
    // reply repeats the id as the page spelled it.
    EXPECT_EQ(Reply(Request(L"resource", L"get", L"{\"id\":\"Welcome.Title\"}")),
              L"{\"type\":\"response\",\"requester\":\"page\",\"category\":\"resource\",\"action\":\"got\","
              L"\"param\":\"{\\\"id\\\":\\\"Welcome.Title\\\",\\\"value\\\":\\\"Welcome \u00e9\\\"}\"}");
    // A failure reply carries the original action and param next to the reason. The param is then
    // nested one level deeper, so a quote in it is escaped twice: first to \" and then to \\\".
    EXPECT_EQ(Reply(Request(L"resource", L"get", L"{\"id\":\"nope\"}")),
              L"{\"type\":\"response\",\"requester\":\"page\",\"category\":\"resource\",\"action\":\"failed\","
              L"\"param\":\"{\\\"action\\\":\\\"get\\\",\\\"param\\\":\\\"{\\\\\\\"id\\\\\\\":\\\\\\\"nope\\\\\\\"}\\\","
              L"\\\"reason\\\":\\\"string is unavailable in program resource\\\"}\"}");

    ASSERT_TRUE(settings_.SetBool("UI.ShowEULA", true));
    // Values reach the page as strings whatever their stored type: the boolean becomes "true" and
    // the number becomes "-5".
    ASSERT_TRUE(settings_.SetInt("Installer.DisplayDirectionRtl", -5));
    JSONParser reply;
    ASSERT_TRUE(reply.Parse(Reply(Request(L"setting", L"get", L"{\"name\":\"UI.ShowEULA\"}"))));
    std::wstring param;
    ASSERT_TRUE(reply.GetString(L"param", param));
    EXPECT_EQ(param, L"{\"name\":\"UI.ShowEULA\",\"value\":\"true\"}");
    ASSERT_TRUE(reply.Parse(Reply(Request(L"setting", L"get", L"{\"name\":\"Installer.DisplayDirectionRtl\"}"))));
    ASSERT_TRUE(reply.GetString(L"param", param));
    EXPECT_EQ(param, L"{\"name\":\"Installer.DisplayDirectionRtl\",\"value\":\"-5\"}");
    ASSERT_TRUE(reply.Parse(Reply(Request(L"setting", L"set", L"{\"name\":\"Installer.ActiveScreen\",\"value\":\"eula\"}"))));
    std::wstring action;
    ASSERT_TRUE(reply.GetString(L"action", action));
    // A successful set is answered with "got", the same action as for a get, so a page cannot tell
    // the two apart by the action alone.
    EXPECT_EQ(action, L"got");
    std::wstring stored;
    // Read from the setting manager rather than through the bridge, which shows that the value was
    // really stored.
    ASSERT_TRUE(settings_.GetString("Installer.ActiveScreen", stored));
    EXPECT_EQ(stored, L"eula");
}

TEST_F(ScriptDataBridgeTest, MalformedMessagesAreDroppedWithoutAReply) {
    // Each entry breaks the format in one way, such as a type in the wrong case, a param that is
    // an object instead of a string, a numeric value, a missing event name or an unknown action.
    // These get silence, unlike a well-formed request that is refused or fails, which is answered
    // with "failed".
    const std::wstring dropped[] = {
        L"not json",
        L"{\"type\":\"request\"}",
        L"{\"type\":\"Request\",\"sender\":\"p\",\"category\":\"resource\",\"action\":\"get\",\"param\":\"{}\"}",
        L"{\"type\":\"response\",\"sender\":\"p\",\"category\":\"resource\",\"action\":\"get\",\"param\":\"{}\"}",
        L"{\"type\":\"request\",\"sender\":\"p\",\"category\":\"resource\",\"action\":\"get\",\"param\":{}}",
        L"{\"type\":\"request\",\"sender\":\"p\",\"category\":\"other\",\"action\":\"get\",\"param\":\"{}\"}",
        Request(L"setting", L"set", L"{\"name\":\"Installer.ActiveScreen\",\"value\":5}"),
        Request(L"setting", L"get", L"not json"),
        Request(L"event", L"trigger", L"{}"),
        Request(L"resource", L"put", L"{\"id\":\"x\"}"),
    };
    for (const std::wstring& message : dropped) bridge_->ReceiveData(message);
    EXPECT_TRUE(page_.Messages().empty());
}

TEST_F(ScriptDataBridgeTest, ForbiddenEventsAndSettingsAreRefusedAndChangeNothing) {
    ASSERT_TRUE(settings_.SetString("InstallScriptVariables.INSTALL_DIR", L"/opt/Corvane/QDX"));
    // A listener on the native side, independent of the page, notices if the refused trigger gets
    // through in spite of the failure reply.
    InstallCore::testing::Counter installSucceeded;
    auto watcher = events_->Subscribe("Install.Succeeded", [&](const std::wstring&) { installSucceeded.Add(); });
    ASSERT_TRUE(watcher);

    const std::wstring refused[] = {
        Request(L"event", L"trigger", L"{\"name\":\"Install.Succeeded\"}"),
        Request(L"event", L"subscribe", L"{\"name\":\"Flow.Exit\"}"),
        Request(L"setting", L"set", L"{\"name\":\"InstallScriptVariables.INSTALL_DIR\",\"value\":\"/tmp/evil\"}"),
        Request(L"setting", L"set", L"{\"name\":\"Installer.SilentMode\",\"value\":\"1\"}"),
        Request(L"setting", L"get", L"{\"name\":\"InstallScriptVariables.INSTALL_DIR\"}"),
    };
    // Each refusal is unwrapped in two steps: the reply gives the action and the param text, and
    // that text is parsed again for the reason.
    for (const std::wstring& message : refused) {
        JSONParser reply;
        ASSERT_TRUE(reply.Parse(Reply(message)));
        std::wstring action;
        std::wstring param;
        ASSERT_TRUE(reply.GetString(L"action", action));
        ASSERT_TRUE(reply.GetString(L"param", param));
        EXPECT_EQ(action, L"failed");
        JSONParser failure;
        ASSERT_TRUE(failure.Parse(param));
        std::wstring reason;
        ASSERT_TRUE(failure.GetString(L"reason", reason));
        EXPECT_EQ(reason, ScriptDataBridge::kRefusedReason);
    }
    std::wstring value;
    ASSERT_TRUE(settings_.GetString("InstallScriptVariables.INSTALL_DIR", value));
    EXPECT_EQ(value, L"/opt/Corvane/QDX");
    // This setting was not set beforehand, so a failed read shows that the refused write did not
    // create it.
    EXPECT_FALSE(settings_.GetString("Installer.SilentMode", value));
    // Deliveries run on the pool, so a count of 0 means something only after pending jobs have
    // finished.
    events_->WaitForJobs();
    EXPECT_EQ(installSucceeded.Value(), 0u);
}

TEST_F(ScriptDataBridgeTest, SubscriptionsDeliverTriggersPerSenderUntilUnsubscribed) {
    EXPECT_EQ(Reply(Request(L"event", L"subscribe", L"{\"name\":\"Install.Progress\"}", L"a")),
              L"{\"type\":\"response\",\"requester\":\"a\",\"category\":\"event\",\"action\":\"subscribed\","
              L"\"param\":\"{\\\"name\\\":\\\"Install.Progress\\\"}\"}");
    Reply(Request(L"event", L"subscribe", L"{\"name\":\"Install.Progress\"}", L"b"));
    JSONParser reply;
    // A second subscription by the same sender to the same event fails, whereas sender b could
    // subscribe to it above. The pair of sender and event name is what has to be unique.
    ASSERT_TRUE(reply.Parse(Reply(Request(L"event", L"subscribe", L"{\"name\":\"Install.Progress\"}", L"a"))));
    std::wstring param;
    ASSERT_TRUE(reply.GetString(L"param", param));
    EXPECT_NE(param.find(L"already subscribed"), std::wstring::npos);

    ASSERT_TRUE(events_->Trigger("install.progress", L"40"));
    // Five messages are due: three replies, to a, to b and to the repeated request of a, and one
    // delivery for each of the two senders.
    ASSERT_TRUE(page_.WaitFor(5));
    events_->WaitForJobs();
    std::vector<std::wstring> deliveries;
    for (const std::wstring& message : page_.Messages()) {
        if (message.find(L"\"triggered\"") != std::wstring::npos) deliveries.push_back(message);
    }
    ASSERT_EQ(deliveries.size(), 2u);
    // The test does not depend on which sender is served first. The two texts are equal up to the
    // requester, so sorting puts the one for a in front.
    std::sort(deliveries.begin(), deliveries.end());
    // The event was raised as "install.progress", but the page receives the name in the spelling
    // it subscribed with.
    EXPECT_EQ(deliveries[0],
              L"{\"type\":\"response\",\"requester\":\"a\",\"category\":\"event\",\"action\":\"triggered\","
              L"\"param\":\"{\\\"name\\\":\\\"Install.Progress\\\",\\\"data\\\":\\\"40\\\"}\"}");

    Reply(Request(L"event", L"unsubscribe", L"{\"name\":\"Install.Progress\"}", L"a"));
    // The first unsubscribe removed the listener, so repeating it is answered with a failure.
    ASSERT_TRUE(reply.Parse(Reply(Request(L"event", L"unsubscribe", L"{\"name\":\"Install.Progress\"}", L"a"))));
    ASSERT_TRUE(reply.GetString(L"param", param));
    EXPECT_NE(param.find(L"no event listener"), std::wstring::npos);

    // The page's own trigger reaches the flow; a successful trigger is not answered.
    InstallCore::testing::Counter started;
    auto flow = events_->Subscribe("Flow.Start.Installation", [&](const std::wstring&) { started.Add(); });
    const std::size_t before = page_.Messages().size();
    bridge_->ReceiveData(Request(L"event", L"trigger", L"{\"name\":\"Flow.Start.Installation\"}"));
    ASSERT_TRUE(started.WaitFor(1));
    // Replies are sent within ReceiveData, so an unchanged count after the delivery shows that the
    // successful trigger produced none.
    EXPECT_EQ(page_.Messages().size(), before);

    // With the bridge gone, the page's listeners are gone too.
    const std::size_t names = events_->EventNameCount();
    bridge_.reset();
    EXPECT_EQ(events_->EventNameCount(), names - 1);
}

// The page hears events in the order they were raised, across events: the last progress comes before the outcome.
TEST_F(ScriptDataBridgeTest, EventsReachThePageInTriggerOrder) {
    for (const wchar_t* name : {L"Install.Progress.Update", L"Install.Succeeded"}) {
        Reply(Request(L"event", L"subscribe", L"{\"name\":\"" + std::wstring(name) + L"\"}"));
    }
    // Leaves out the two subscription replies. With 101 progress values and one outcome, 102
    // deliveries are expected, so the wait further down is for 104 messages.
    const std::size_t before = page_.Messages().size();
    std::vector<std::wstring> expected;
    for (int percent = 0; percent <= 100; ++percent) {
        ASSERT_TRUE(events_->Trigger("Install.Progress.Update", std::to_wstring(percent)));
        expected.push_back(L"Install.Progress.Update=" + std::to_wstring(percent));
    }
    ASSERT_TRUE(events_->Trigger("Install.Succeeded", L"done"));
    expected.push_back(L"Install.Succeeded=done");
    ASSERT_TRUE(page_.WaitFor(before + expected.size()));
    // Waits for the rest as well, so that a surplus delivery would appear in the list and break
    // the comparison.
    events_->WaitForJobs();

    std::vector<std::wstring> seen;
    const std::vector<std::wstring> messages = page_.Messages();
    for (std::size_t i = before; i < messages.size(); ++i) {
        JSONParser message;
        JSONParser param;
        std::wstring text;
        std::wstring name;
        std::wstring data;
        // The order of the conditions matters: the outer message has to be parsed and its param
        // copied into text before that text can be parsed in turn.
        ASSERT_TRUE(message.Parse(messages[i]) && message.GetString(L"param", text) && param.Parse(text));
        ASSERT_TRUE(param.GetString(L"name", name) && param.GetString(L"data", data));
        seen.push_back(name + L"=" + data);
    }
    // Comparing whole lists catches a lost, repeated or misplaced delivery. Two workers serve the
    // pool, so this order has to come from the event manager.
    EXPECT_EQ(seen, expected);
}

// The reason of a failure reply; empty for any other reply.
std::wstring FailureReason(const std::wstring& text) {
    JSONParser reply;
    std::wstring action;
    std::wstring param;
    // Anything that is not a readable "failed" reply ends here with an empty reason, so callers
    // can pass successful replies too and simply compare the result.
    if (!reply.Parse(text) || !reply.GetString(L"action", action) || action != L"failed" ||
        !reply.GetString(L"param", param)) {
        return L"";
    }
    JSONParser failure;
    std::wstring reason;
    if (!failure.Parse(param) || !failure.GetString(L"reason", reason)) return L"";
    return reason;
}

// A page that invents a new sender for every subscription is given the limit and refused beyond it.
TEST_F(ScriptDataBridgeTest, SubscriptionsUnderNewSendersStopAtTheLimit) {
    std::size_t subscribed = 0;
    std::size_t refused = 0;
    // Goes 50 past the limit with senders s0, s1 and so on. No sender repeats, so a refusal cannot
    // come from the check for an existing subscription and has to come from the limit.
    for (std::size_t i = 0; i < ScriptDataBridge::kSubscriptionLimit + 50; ++i) {
        const std::wstring reply =
            Reply(Request(L"event", L"subscribe", L"{\"name\":\"Install.Progress\"}", L"s" + std::to_wstring(i)));
        if (reply.find(L"\"action\":\"subscribed\"") != std::wstring::npos) ++subscribed;
        if (FailureReason(reply) == ScriptDataBridge::kTooManyReason) ++refused;
    }
    EXPECT_EQ(subscribed, ScriptDataBridge::kSubscriptionLimit);
    EXPECT_EQ(refused, 50u);
    // Asks the event manager itself, which shows that refused requests left no listener behind.
    EXPECT_EQ(events_->ListenerCount("Install.Progress"), ScriptDataBridge::kSubscriptionLimit);
}

// The page's triggers are outside triggers: while their deliveries wait (both workers held here), the ones beyond
// the limit are answered as too many and never delivered.
TEST_F(ScriptDataBridgeTest, TriggersBeyondWhatWaitsAreAnsweredTooMany) {
    InstallCore::testing::Gate release;
    InstallCore::testing::Counter delivered;
    auto step = events_->Subscribe("Flow.Start.Installation", [&](const std::wstring&) {
        // Each delivery stops here until the gate opens, so the workers get stuck and the triggers
        // pile up.
        release.Wait();
        delivered.Add();
    });
    // The 20 extra triggers have to be refused exactly. A delivery that a worker has already begun
    // but not finished must therefore still count towards the limit, otherwise a few more would be
    // accepted.
    const std::size_t attempts = EventManager::kOutsidePendingLimit + 20;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < attempts; ++i) {
        bridge_->ReceiveData(Request(L"event", L"trigger", L"{\"name\":\"Flow.Start.Installation\"}"));
    }
    // Accepted triggers are not answered, so the page holds refusals only, and they are complete
    // as soon as the loop above ends.
    for (const std::wstring& reply : page_.Messages()) {
        if (FailureReason(reply) == ScriptDataBridge::kTooManyReason) ++refused;
    }
    EXPECT_EQ(refused, 20u);
    // Opened only after the refusals are counted, since finished deliveries would make room for
    // further triggers.
    release.Open();
    ASSERT_TRUE(delivered.WaitFor(EventManager::kOutsidePendingLimit));
    events_->WaitForJobs();
    // Checked after pending jobs are done, so a refused trigger that had been queued anyway would
    // raise the count above the limit.
    EXPECT_EQ(delivered.Value(), EventManager::kOutsidePendingLimit);
}


// A page whose first event delivery is held until the test releases it.
class HeldPage final : public InstallCore::ScriptAsyncInvoker {
public:
    void InvokeScriptAsync(const std::wstring&, const std::wstring& argument) override {
        const bool delivery = argument.find(L"\"triggered\"") != std::wstring::npos;
        // The exchange lets just the first delivery in, and later ones pass straight through. The
        // wait comes before the mutex is taken, so replies can be recorded and Messages() read
        // while that delivery is held.
        if (delivery && !held_.exchange(true)) {
            entered_.Add();
            EXPECT_TRUE(release_.Wait());
        }
        std::scoped_lock lock(mutex_);
        // Shortens a message to what the test compares: "triggered 1" for a delivery with data 1,
        // or the bare action such as "subscribed" for a reply.
        messages_.push_back(delivery ? L"triggered " + Data(argument) : Action(argument));
    }
    std::vector<std::wstring> Messages() {
        std::scoped_lock lock(mutex_);
        return messages_;
    }
    bool WaitUntilHeld() { return entered_.WaitFor(1); }
    void Release() { release_.Open(); }

private:
    static std::wstring Action(const std::wstring& text) {
        JSONParser reply;
        std::wstring action;
        reply.Parse(text);
        reply.GetString(L"action", action);
        return action;
    }
    // Unwraps the param string and reads data from it; if a step fails, the result is empty and
    // shows up as "triggered " with nothing after it.
    static std::wstring Data(const std::wstring& text) {
        JSONParser reply;
        JSONParser param;
        std::wstring inner;
        std::wstring data;
        if (reply.Parse(text) && reply.GetString(L"param", inner) && param.Parse(inner)) param.GetString(L"data", data);
        return data;
    }

    // Atomic because deliveries arrive on pool threads, and testing and setting the flag has to be
    // a single step for one delivery alone to be held.
    std::atomic<bool> held_{false};
    InstallCore::testing::Counter entered_;
    InstallCore::testing::Gate release_;
    std::mutex mutex_;
    std::vector<std::wstring> messages_;
};

// The page's unsubscribe returns after the delivery to the page in flight, and what was triggered before it but
// not yet delivered never reaches the page.
TEST_F(ScriptDataBridgeTest, AfterThePageUnsubscribesNoQueuedEventReachesIt) {
    // Declared before the bridge, so the page is destroyed after it and the bridge's reference
    // stays valid.
    HeldPage page;
    ScriptDataBridge bridge(resources_, settings_, *events_, page);
    bridge.ReceiveData(Request(L"event", L"subscribe", L"{\"name\":\"Install.Progress\"}"));
    ASSERT_TRUE(events_->Trigger("Install.Progress", L"1"));
    // Makes sure the delivery of 1 is inside the page before 2 and 3 are raised, so those two are
    // still waiting when the page unsubscribes.
    ASSERT_TRUE(page.WaitUntilHeld());
    for (const wchar_t* data : {L"2", L"3"}) ASSERT_TRUE(events_->Trigger("Install.Progress", data));
    // Runs on its own thread because the unsubscribe waits for the held delivery. On the test's
    // thread it would block before Release could be called.
    std::thread unsubscriber(
        [&] { bridge.ReceiveData(Request(L"event", L"unsubscribe", L"{\"name\":\"Install.Progress\"}")); });
    // The listener disappears from the count while the unsubscribe is still waiting. Releasing the
    // page before that point could let 2 through and make the outcome depend on timing.
    ASSERT_TRUE(InstallCore::testing::WaitUntil([&] { return events_->ListenerCount("Install.Progress") == 0; }));
    page.Release();
    unsubscriber.join();
    events_->WaitForJobs();
    // The exact list shows both rules: "unsubscribed" comes after the delivery that was in flight,
    // and 2 and 3 are missing even though the pending jobs have finished.
    EXPECT_EQ(page.Messages(), (std::vector<std::wstring>{L"subscribed", L"triggered 1", L"unsubscribed"}));
}

}  // namespace
}  // namespace script_data_bridge_test
