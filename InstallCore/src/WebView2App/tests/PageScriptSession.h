#pragma once

#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/browser/BrowserWindow.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace page_script_session {

// The installer's page in the real presenter and browser, answered as the installer's bridge answers it, and played
// through a list of steps: each step sends installer events to the page and then runs a script in it whose answer
// (a text) is kept. The page's own requests (settings it sets, events it triggers) are kept in order.
class PageScriptSession {
public:
    struct Options {
        std::string culture = "en-us";
        // Settings the page may read, by name, as the bridge answers them; others answer "setting is unavailable".
        std::map<std::string, std::string> settings;
        // The display string "window.title": the window's title and the page's resource answer alike.
        std::string windowTitle = "Corvane | Installer";
        // The toolkit's dark preference the session sets once the page has loaded; nullopt: the desktop's own.
        std::optional<bool> preferDark = false;
    };
    struct Step {
        std::vector<std::pair<std::string, std::string>> events;  // name, payload
        std::string script;  // the body of an async function returning a text; the helpers below are in scope
    };

    explicit PageScriptSession(Options options);
    ~PageScriptSession();

    // Runs the presenter until the last step has answered (or a time limit passed); its result.
    std::int32_t Run();

    std::vector<Step> steps;
    std::vector<std::string> answers;   // one per step that answered, in order
    std::vector<std::string> requests;  // "set <name>=<value>" and "trigger <name>" in the order the page sent them
    bool timedOut = false;

    // The page's folder and the display strings of the product for a culture (resources/default/<culture>).
    static std::string ProductString(const std::string& culture, const std::string& id);
    // A string of the page's own texts for a culture (flow/locales/<culture>.json).
    static std::string PageString(const std::string& culture, const std::string& key);
    static const std::vector<std::string>& Cultures();

    // Script helpers every step may use: until(condition) waits for a condition, up to about a minute (a bound for a
    // hang, not a pace); settled() waits for two frames; screen() is the page's state probe; shown(element) whether it is visible.
    static const char* const kHelpers;

private:
    class Flow;
    void OnPageMessage(const std::string& text);
    void RunStep(std::size_t index);
    void Reply(const std::string& category, const std::string& action, const std::string& param);

    Options options_;
    std::unique_ptr<Flow> flow_;
    platform::BrowserWindow* window_ = nullptr;
    bool started_ = false;
    std::atomic<bool> finished_{false};
};

}  // namespace page_script_session
