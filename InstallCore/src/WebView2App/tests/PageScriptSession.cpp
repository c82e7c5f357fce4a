/*
 * Plays a list of scripted steps against a live page by standing in for the flow that the
 * presenter talks to. Run installs the window hooks and blocks in the presenter, while page
 * messages arrive at OnPageMessage, which answers requests from the options. The first request
 * naming the display culture starts step 0; after that, each answer coming back from the page
 * starts the next step, and running past the last one tells the presenter to exit. A second thread
 * does the same when the time limit passes, so Run returns either way.
 */
#include "InstallCore/src/WebView2App/tests/PageScriptSession.h"

#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/ScriptText.h"
#include "InstallCore/src/WebView2App/WebView2App.h"
#include "platform/text/TextEncoding.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

namespace page_script_session {
namespace {

using InstallCore::ToScriptStringLiteral;

// A bound for a session that hangs, below the long tests' time-out: a passing session ends long before it, however
// loaded the machine.
constexpr auto kTimeLimit = std::chrono::seconds(240) * QDX_TEST_TIMEOUT_SCALE;

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives an empty string when the text does not parse or the key is absent, so a caller comparing
// two results should also check that they are not empty.
std::string StringOf(const std::string& file, const std::string& key) {
    InstallCore::JSONParser json;
    std::wstring value;
    if (!json.Parse(platform::Utf8ToWide(ReadFile(file))) || !json.GetString(platform::Utf8ToWide(key), value)) return "";
    return platform::WideToUtf8(value);
}

// A missing member reads as empty, which lets the dispatch in OnPageMessage compare values without
// checking first that they exist.
std::string Member(const InstallCore::JSONParser& json, const wchar_t* key) {
    std::wstring value;
    return json.GetString(key, value) ? platform::WideToUtf8(value) : std::string();
}

}  // namespace

// RunStep puts this text in front of each step's script. The loop in until makes at most 2400
// pauses of 25 ms, about 60 seconds, and then returns the condition's last value instead of
// throwing, so a step has to look at the result. The "?" that screen() appends marks a state that
// is not ready yet.
const char* const PageScriptSession::kHelpers = R"JS(
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (condition) => { for (let i = 0; i < 2400 && !condition(); ++i) await pause(25); return condition(); };
  const settled = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const screen = () => document.documentElement.dataset.screen + (document.documentElement.dataset.screenReady === "1" ? "" : "?");
  const shown = (element) => !!element && !element.closest("[hidden]") && element.getClientRects().length > 0 &&
                             (!element.checkVisibility || element.checkVisibility());
  const $ = (id) => document.getElementById(id);
)JS";

// The flow side the presenter talks to: serves the page's files and the display string of the window's title.
class PageScriptSession::Flow : public presenter_test_support::PageFlow {
public:
    Flow(std::string title) : PageFlow(QDX_UI_PAGE_DIR "/flow", "index.html"), title_(std::move(title)) {}
    // For an unknown id the text is left untouched. Otherwise the receiver gets a fresh array with
    // room for the terminator, which the copy includes: a title of 19 characters takes 20
    // elements.
    bool GetString(const wchar_t* id, wchar_t*& text) override {
        if (std::wstring(id) != L"window.title") return false;
        const std::wstring title = platform::Utf8ToWide(title_);
        text = new wchar_t[title.size() + 1];
        std::copy(title.c_str(), title.c_str() + title.size() + 1, text);
        return true;
    }

private:
    std::string title_;
};

// The title is read from options_, not from the moved-from parameter, so options_ must stay
// declared before flow_ in the class.
PageScriptSession::PageScriptSession(Options options)
    : options_(std::move(options)), flow_(std::make_unique<Flow>(options_.windowTitle)) {
    flow_->onMessage = [this](presenter_test_support::PageFlow&, const std::string& text) { OnPageMessage(text); };
}

// Defined here because unique_ptr needs the complete Flow type to delete it, and the header only
// declares that type.
PageScriptSession::~PageScriptSession() = default;

const std::vector<std::string>& PageScriptSession::Cultures() {
    static const std::vector<std::string> cultures{"en-us", "de", "fr", "ar-ae", "he"};
    return cultures;
}

std::string PageScriptSession::ProductString(const std::string& culture, const std::string& id) {
    return StringOf(QDX_UI_PAGE_DIR "/../default/" + culture + "/strings.json", id);
}

std::string PageScriptSession::PageString(const std::string& culture, const std::string& key) {
    return StringOf(QDX_UI_PAGE_DIR "/flow/locales/" + culture + ".json", key);
}

// Meant for one call per session: started_ and finished_ are not reset, so a second call would not
// start the steps again.
std::int32_t PageScriptSession::Run() {
    InstallCore::BrowserPresenter::TestHooks hooks;
    // The page asks for its data as soon as its script runs, which can be before its load has completed.
    hooks.windowCreated = [this](platform::BrowserWindow& window) { window_ = &window; };
    hooks.pageLoaded = [this](platform::BrowserWindow& window) {
        // The toolkit's setting outlives the window: each session says its own.
        if (options_.preferDark) window.SetPreferDarkTheme(*options_.preferDark);
    };
    InstallCore::BrowserPresenter::SetTestHooks(hooks);
    presenter_test_support::TestController controller(flow_.get());
    InstallCore::WebView2App presenter(&controller);
    // A page that never answers ends the run instead of hanging it.
    std::mutex lock;
    std::condition_variable wake;
    // The predicate covers spurious wake-ups and a run that ended before the wait began. Exit is
    // posted to the main thread instead of being called from this one.
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!wake.wait_for(guard, kTimeLimit, [&] { return finished_.load(); })) {
            timedOut = true;
            platform::BrowserWindow::PostToMainThread([this] { if (flow_->presenter) flow_->presenter->Exit(); });
        }
    });
    const std::int32_t result = presenter.Run(1);
    {
        // Setting the flag under the lock keeps the change from falling between the watchdog's
        // check and its sleep, where the notification would be lost.
        std::scoped_lock guard(lock);
        finished_ = true;
    }
    wake.notify_all();
    // The thread refers to lock and wake on this stack frame, so it must end before they go. The
    // join also makes timedOut readable by the caller without a lock.
    watchdog.join();
    // The hooks capture this session, so they are cleared before it can be destroyed.
    InstallCore::BrowserPresenter::SetTestHooks({});
    return result;
}

// The param is JSON text carried as a string inside the outer JSON, so it is escaped here and
// parsed a second time by its reader. Category and action go in unescaped and must hold no quotes
// or backslashes.
void PageScriptSession::Reply(const std::string& category, const std::string& action, const std::string& param) {
    flow_->Reply("{\"type\":\"response\",\"requester\":\"page\",\"category\":\"" + category + "\",\"action\":\"" +
                 action + "\",\"param\":" + ToScriptStringLiteral(param) + "}");
}

void PageScriptSession::RunStep(std::size_t index) {
    // An empty list of steps exits on the first call.
    if (index >= steps.size()) {
        flow_->presenter->Exit();
        return;
    }
    for (const auto& [name, data] : steps[index].events) {
        Reply("event", "triggered", "{\"name\":\"" + name + "\",\"data\":" + ToScriptStringLiteral(data) + "}");
    }
    // A step whose script throws answers with the error, so the test says what went wrong instead of waiting.
    const std::string script = std::string("(async () => {") + kHelpers +
                               "let reply; try { reply = await (async () => {" + steps[index].script +
                               "})(); } catch (error) { reply = 'script error: ' + error; } "
                               "installerHost.postMessage('answer:' + " + std::to_string(index) +
                               " + ':' + reply); })();";
    // Behind the events above, which reach the page through the same queue.
    platform::BrowserWindow::PostToMainThread([this, script] { if (window_) window_->RunScript(script); });
}

void PageScriptSession::OnPageMessage(const std::string& text) {
    if (text.rfind("answer:", 0) == 0) {
        // The prefix is 7 characters long. For "answer:12:a:b" the next colon is at 9, giving
        // index 12 and answer "a:b"; later colons stay in the answer.
        const std::size_t colon = text.find(':', 7);
        const std::size_t index = std::stoul(text.substr(7, colon - 7));
        answers.push_back(text.substr(colon + 1));
        RunStep(index + 1);
        return;
    }
    InstallCore::JSONParser message;
    InstallCore::JSONParser param;
    // Anything that is not a well-formed request is dropped without a reply.
    if (!message.Parse(platform::Utf8ToWide(text)) || Member(message, L"type") != "request") return;
    const std::string category = Member(message, L"category");
    const std::string action = Member(message, L"action");
    const std::string paramText = Member(message, L"param");
    if (!param.Parse(platform::Utf8ToWide(paramText))) return;
    const std::string name = Member(param, L"name");
    if (category == "resource" && action == "get") {
        const std::string id = Member(param, L"id");
        std::string value;
        if (id == "default.product.name") value = "Corvane QDX";
        else if (id == "window.title") value = options_.windowTitle;
        // An empty window title is answered as a failure, just like an unknown id.
        if (value.empty()) {
            Reply("resource", "failed", "{\"action\":\"get\",\"param\":" + ToScriptStringLiteral(paramText) +
                                            ",\"reason\":\"string is unavailable in program resource\"}");
        } else {
            Reply("resource", "got", "{\"id\":" + ToScriptStringLiteral(id) + ",\"value\":" + ToScriptStringLiteral(value) + "}");
        }
    } else if (category == "setting" && action == "get") {
        // An entry in settings wins over the culture option: with culture "de" and an entry "fr"
        // for this name, the page gets "fr".
        std::string value = name == "Installer.DisplayCulture" ? options_.culture : std::string();
        const auto found = options_.settings.find(name);
        if (found != options_.settings.end()) value = found->second;
        if (name == "Installer.DisplayCulture" || found != options_.settings.end()) {
            Reply("setting", "got", "{\"name\":" + ToScriptStringLiteral(name) + ",\"value\":" + ToScriptStringLiteral(value) + "}");
        } else {
            Reply("setting", "failed", "{\"action\":\"get\",\"param\":" + ToScriptStringLiteral(paramText) +
                                           ",\"reason\":\"setting is unavailable\"}");
        }
    } else if (category == "setting" && action == "set") {
        const std::string value = Member(param, L"value");
        requests.push_back("set " + name + "=" + value);
        // Stored so that a later get returns the new value, even for a name that was not in the
        // settings before.
        options_.settings[name] = value;
        Reply("setting", "got", "{\"name\":" + ToScriptStringLiteral(name) + ",\"value\":" + ToScriptStringLiteral(value) + "}");
    } else if (category == "event" && action == "subscribe") {
        Reply("event", "subscribed", "{\"name\":" + ToScriptStringLiteral(name) + "}");
    } else if (category == "event" && action == "trigger") {
        requests.push_back("trigger " + name);
        // The page can end the run itself this way, leaving fewer answers than steps.
        if (name == "Flow.Exit") flow_->presenter->Exit();
    }
    // The steps start once the page has asked for its culture (the first step waits for the page's state).
    if (!started_ && category == "setting" && name == "Installer.DisplayCulture") {
        // Set before the first step so that a repeated culture request does not start the list
        // over.
        started_ = true;
        RunStep(0);
    }
}

}  // namespace page_script_session
