#include "platform/browser/WebProcessSandbox.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace web_sandbox_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kNobody = 65534;

// What web_sandbox_page reported.
struct Report {
    std::string sandbox;                 // "on" or "off: <reason>"
    std::string page;                    // what the page posted
    std::string webViewsWatched;         // web views of the open windows while the page showed
    std::string webViewsAlive;           // those not finalized after the window closed
    std::vector<std::string> host;       // mount namespace, user namespace, uid map
    std::vector<std::vector<std::string>> web;
    std::string text;
};

// "<mnt> <user> uid_map <map...>" as {mnt, user, map}.
std::vector<std::string> SplitPlace(const std::string& text) {
    std::istringstream words(text);
    std::string mnt, user, label, map, word;
    words >> mnt >> user >> label;
    while (words >> word) map += (map.empty() ? "" : " ") + word;
    return {mnt, user, map};
}

Report ParseReport(const std::string& text) {
    Report report;
    report.text = text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 2);
        if (key == "sandbox") report.sandbox = value;
        else if (key == "page") report.page = value;
        else if (key == "web views watched") report.webViewsWatched = value;
        else if (key == "web views alive after close") report.webViewsAlive = value;
        else if (key == "host") report.host = SplitPlace(value);
        else if (key.starts_with("web ")) report.web.push_back(SplitPlace(value));
    }
    return report;
}

struct TemporaryFolder {
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "qdx-web-sandbox-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TemporaryFolder() {
        std::error_code error;
        if (!path.empty()) fs::remove_all(path, error);
    }
    fs::path path;
};

enum class Runner { Self, Nobody, RootWithoutPowers };

struct Case {
    const char* name;
    Runner runner;
};

class WebSandboxPage : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
        ASSERT_FALSE(folder_.path.empty());
    }

    // Runs the page program as `runner` says; its report.
    Report RunPage(Runner runner) {
        platform::ProcessOptions options;
        options.workingFolder = folder_.path;
        if (runner == Runner::Nobody) {
            // A home of its own and a copy of the display's cookie: nothing of root's is needed to show the page.
            const fs::path home = folder_.path / "home";
            fs::create_directories(home / "run");
            fs::permissions(home / "run", fs::perms::owner_all);
            std::vector<std::pair<std::string, std::string>> environment = {
                {"HOME", home.string()}, {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()}, {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CONFIG_HOME", (home / "config").string()}};
            if (const char* cookie = std::getenv("XAUTHORITY")) {
                fs::copy_file(cookie, home / "Xauthority");
                environment.emplace_back("XAUTHORITY", (home / "Xauthority").string());
            }
            for (const fs::path& place : {folder_.path, home, home / "run", home / "Xauthority"}) {
                if (fs::exists(place)) {
                    EXPECT_EQ(::chown(place.c_str(), kNobody, kNobody), 0) << place;
                }
            }
            options.environment = environment;
            options.removedEnvironment = {"DBUS_SESSION_BUS_ADDRESS"};
            options.credentials = platform::ProcessCredentials{kNobody, kNobody, {}};
        } else if (runner == Runner::RootWithoutPowers) {
            options.dropRootPowers = true;
        }
        const fs::path output = folder_.path / "report.txt";
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        options.stdoutFd = fd;
        std::error_code error;
        platform::Process page = platform::Process::Start(QDX_WEB_SANDBOX_PAGE, options, error);
        ::close(fd);
        EXPECT_TRUE(page.IsValid()) << error.message();
        const platform::ProcessWaitResult result = page.Wait(100s);
        if (result.status != platform::ProcessWaitStatus::Finished) page.Terminate();
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(result.status, platform::ProcessWaitStatus::Finished) << text.str();
        EXPECT_EQ(result.exitCode, 0) << text.str();
        return ParseReport(text.str());
    }

    TemporaryFolder folder_;
};

// The page runs and answers whatever the probe found; where the probe found the sandbox, the web process lives in
// mount, pid and (for an unprivileged user) user namespaces of its own; where it did not, the reason is said and
// the page runs as before.
TEST_P(WebSandboxPage, ThePageWorksAndTheWebProcessRunsWhereTheProbeSaid) {
    const Case& c = GetParam();
    if (c.runner != Runner::Self && ::geteuid() != 0) GTEST_SKIP() << "needs root to start the page as another user";
    const Report report = RunPage(c.runner);
    std::cout << report.text;
    EXPECT_EQ(report.page, "works 42 probe page") << report.text;
    ASSERT_EQ(report.host.size(), 3u) << report.text;
    ASSERT_FALSE(report.web.empty()) << "no web process found: " << report.text;
    const bool on = report.sandbox == "on";
    for (const std::vector<std::string>& web : report.web) {
        ASSERT_EQ(web.size(), 3u);
        if (on) {
            EXPECT_NE(web[0], report.host[0]) << "the web process shares the host's mount namespace";
        } else {
            EXPECT_EQ(web[0], report.host[0]);
        }
        if (on && c.runner == Runner::Nobody) {
            // Its own user namespace, which maps only the host's own uid.
            EXPECT_NE(web[1], report.host[1]);
            EXPECT_EQ(web[2], std::to_string(kNobody) + " " + std::to_string(kNobody) + " 1");
        }
    }
    if (!on) {
        ASSERT_TRUE(report.sandbox.starts_with("off: ")) << report.text;
        if (c.runner == Runner::RootWithoutPowers) return;  // uid 0 without its powers may be refused namespaces
        GTEST_SKIP() << "user namespaces or bubblewrap are unavailable here; the page ran without WebKit's "
                        "sandbox: " << report.sandbox.substr(5);
    }
}

// The window finalizes its web view when it closes. (Sanitizer builds ignore what the view's constructor allocates,
// WebKit's own leak; a view we kept alive would still show here.)
using WebViewRelease = WebSandboxPage;

TEST_F(WebViewRelease, TheWindowFinalizesItsWebViewWhenItCloses) {
    const Report report = RunPage(Runner::Self);
    std::cout << report.text;
    EXPECT_EQ(report.page, "works 42 probe page") << report.text;
    EXPECT_EQ(report.webViewsWatched, "1") << report.text;
    EXPECT_EQ(report.webViewsAlive, "0") << report.text;
}

INSTANTIATE_TEST_SUITE_P(Runners, WebSandboxPage,
                         ::testing::Values(Case{"AsThisUser", Runner::Self}, Case{"AsAnUnprivilegedUser", Runner::Nobody},
                                           Case{"AsRootWithoutItsPowers", Runner::RootWithoutPowers}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace web_sandbox_test
