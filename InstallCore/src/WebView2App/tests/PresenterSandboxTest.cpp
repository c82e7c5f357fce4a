#include "InstallCore/src/WebView2App/WebView2App.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/browser/WebProcessSandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace presenter_sandbox_test {
namespace {

using presenter_test_support::PageFlow;
using presenter_test_support::TestController;

const std::string kReady = std::string("ready:") + InstallCore::WebView2Resources::kOrigin;

// The modern presenter asks for WebKit's sandbox where the probe starts it: the page still talks both ways, and its
// web process runs in mount and pid namespaces of its own.
TEST(WebView2AppSandbox, ThePageWorksAndItsWebProcessRunsInNamespacesOfItsOwn) {
    if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    std::string refusal;
    if (!platform::WebProcessSandboxAvailable(refusal)) {
        GTEST_SKIP() << "user namespaces or bubblewrap are unavailable here, so the presenter runs the page "
                        "without WebKit's sandbox: " << refusal;
    }
    std::string outside = "not looked at";
    PageFlow flow(QDX_WEBVIEW_TEST_PAGES, "bridge.html");
    flow.onMessage = [&](PageFlow& self, const std::string& text) {
        if (text == kReady) {
            outside = presenter_test_support::WebProcessesOutsideTheSandbox();
            self.Reply("ping");
        } else {
            self.presenter->Exit();
        }
    };
    TestController controller(&flow);
    InstallCore::WebView2App presenter(&controller);
    EXPECT_EQ(presenter.Run(1), 0);
    EXPECT_EQ(flow.messages, (std::vector<std::string>{kReady, "echo:ping"}));
    EXPECT_EQ(outside, "");
}

}  // namespace
}  // namespace presenter_sandbox_test
