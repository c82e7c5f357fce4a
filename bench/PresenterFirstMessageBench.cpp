// Time from a presenter's start to the installer page's first message, against a minimal WebKitGTK program of
// this benchmark that serves the same page bytes through a custom scheme with the same page shim, both in this
// process, interleaved with the order alternating (goal: at most 1.2x the minimal program's time; CPU time is this process's, the web
// processes of both sides are not counted). Needs a display: run under xvfb-run -a.
#include "InstallCore/src/WebView2App/BrowserPresenter.h"
#include "InstallCore/src/WebView2App/WebView2App.h"
#include "InstallCore/src/WebView2App/WebView2Resources.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/browser/BrowserWindow.h"
#include "platform/testing/ProcessNamespaces.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace presenter_first_message_bench {
namespace {

using presenter_test_support::PageFlow;
using presenter_test_support::TestController;

// Our presenter from its start until the page's first message has arrived and it has exited.
void RunPresenter() {
    PageFlow flow(QDX_UI_PAGE_DIR "/flow", "index.html");
    flow.onMessage = [](PageFlow& self, const std::string&) {
        if (self.messages.size() == 1) self.presenter->Exit();
    };
    TestController controller(&flow);
    InstallCore::WebView2App presenter(&controller);
    benchmark::DoNotOptimize(presenter.Run(1));
}

// The reference: one window, one view, the scheme and the shim, nothing else.
struct Minimal {
    PageFlow* flow = nullptr;
    GMainLoop* loop = nullptr;
};

void ServeMinimal(WebKitURISchemeRequest* request, gpointer data) {
    auto* minimal = static_cast<Minimal*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string origin = InstallCore::WebView2Resources::kOrigin;
    std::string path = "flow" + uri.substr(origin.size());
    path = path.substr(0, path.find('?'));
    for (char& c : path) if (c == '/') c = '\\';
    const std::wstring widePath(path.begin(), path.end());
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    if (!minimal->flow->GetResource(widePath.c_str(), bytes, size)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(bytes, size), size, g_free);
    const char* type = path.ends_with(".js") ? "application/javascript" : path.ends_with(".css") ? "text/css"
                     : path.ends_with(".json") ? "application/json" : "text/html";
    webkit_uri_scheme_request_finish(request, stream, size, type);
    g_object_unref(stream);
}

// The minimal program, from its start until the page's first message.
void RunMinimal(const std::string& shim) {
    PageFlow flow(QDX_UI_PAGE_DIR "/flow", "index.html");
    Minimal minimal{&flow, g_main_loop_new(nullptr, FALSE)};
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, InstallCore::WebView2Resources::kScheme, ServeMinimal,
                                           &minimal, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, InstallCore::WebView2Resources::kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, InstallCore::WebView2Resources::kScheme);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::installerHost",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
                         g_main_loop_quit(static_cast<Minimal*>(data)->loop);
                     }),
                     &minimal);
    webkit_user_content_manager_register_script_message_handler(content, "installerHost");
    WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                      nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), InstallCore::WebView2Resources::kStartPage);
    g_main_loop_run(minimal.loop);
    gtk_widget_destroy(window);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    g_object_unref(content);
    g_object_unref(context);
    g_main_loop_unref(minimal.loop);
}

// Untimed, between two runs: until the web, network and bubblewrap processes of the run before have ended. Their
// teardown runs on the same two cores, so without this wait it was counted against whichever side ran next.
void SettleChildProcesses() {
    const qdx_bench::Clock::time_point deadline = qdx_bench::Clock::now() + std::chrono::seconds(5);
    const std::uint32_t self = platform::testing::OwnProcessId();
    while (!platform::testing::DescendantsNamed(self, "").empty() && qdx_bench::Clock::now() < deadline) {
        // The toolkit's child watches reap the ended ones.
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
}

void BM_PresenterAgainstMinimalWebKitToFirstPageMessage(benchmark::State& state) {
    if (!presenter_test_support::HaveDisplay() || !platform::BrowserWindow::InitializeToolkit()) {
        state.SkipWithError("needs a display: run under xvfb-run -a");
        return;
    }
    const std::string shim = InstallCore::WebView2App::PageShim();
    qdx_bench::Series ours, reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                SettleChildProcesses();
                qdx_bench::TimeInProcess(ours, [] {
                    RunPresenter();
                    return true;
                });
            },
            [&] {
                SettleChildProcesses();
                qdx_bench::TimeInProcess(reference, [&] {
                    RunMinimal(shim);
                    return true;
                });
            });
        state.SetIterationTime(ours.wall.back());
    }
    qdx_bench::ReportComparison(state, ours, reference, 1 / 1.2);
}
BENCHMARK(BM_PresenterAgainstMinimalWebKitToFirstPageMessage)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

}  // namespace
}  // namespace presenter_first_message_bench
BENCHMARK_MAIN();
