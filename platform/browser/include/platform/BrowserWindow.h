#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A top-level GTK window holding one WebKitGTK view whose page comes only from a custom URI scheme.
namespace platform {

struct BrowserResource {
    std::string contentType;
    std::vector<std::uint8_t> data;
};

struct BrowserOptions {
    std::string title;
    std::int32_t width = 800;           // 96-dpi pixels; the window scales them by the display's factor
    std::int32_t height = 600;
    bool rightToLeft = false;
    bool devTools = false;
    bool darkBackground = false;        // the background before the page paints
    std::string scheme;                 // serves the page; registered as secure and CORS-enabled
    std::string origin;                 // scheme://host the page lives at; every other navigation is cancelled
    std::string messageHandler;         // script message handler name the page posts text to
    std::string userScript;             // run in the top frame before the page's own scripts
    std::filesystem::path dataFolder;   // the browser's data and cache; empty: nothing kept on disk
    std::vector<std::uint8_t> splashPng;  // shown until the first page load completes
};

struct BrowserCallbacks {
    // A resource of the scheme by its URI (query cut); nullopt answers 404.
    std::function<std::optional<BrowserResource>(const std::string& uri)> resource;
    // A text the page's own top frame posted.
    std::function<void(const std::string& text)> message;
    // A page asked for a new window (never opened inside the browser).
    std::function<void(const std::string& uri)> newWindow;
    // A navigation was cancelled because it left the origin.
    std::function<void(const std::string& uri)> navigationCancelled;
    std::function<void(bool success, const std::string& uri)> loaded;
    // The web process ended.
    std::function<void()> webProcessEnded;
    // Asked before the window closes on a user request; false keeps it open.
    std::function<bool()> closeRequested;
};

class BrowserWindow {
public:
    // Initialises GTK on first use; false when no display can be opened.
    static bool InitializeToolkit();
    // Runs `task` on the toolkit's main thread; callable from any thread.
    static void PostToMainThread(std::function<void()> task);

    // Null and `error` when the window or view could not be made.
    static std::unique_ptr<BrowserWindow> Create(const BrowserOptions& options, BrowserCallbacks callbacks,
                                                 std::string& error);
    ~BrowserWindow();
    BrowserWindow(const BrowserWindow&) = delete;
    BrowserWindow& operator=(const BrowserWindow&) = delete;

    void Show();
    void Navigate(const std::string& uri);
    void RunScript(const std::string& script);
    void Minimize();
    // Closes the window (the user's close request check is skipped); Run then returns.
    void Close();
    // The main loop until the window has closed.
    void Run();
    // Text scale for the page (1.0 = 100 %).
    void SetTextScale(double scale);
    // Tests: ends the web process as a crash would.
    void TerminateWebProcessForTesting();
    // Tests: writes what the view shows as PNG; false on failure. Runs the main loop until done.
    bool SnapshotForTesting(const std::filesystem::path& png);

    struct State;

private:
    explicit BrowserWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Whether `uri` lies within `origin` (scheme://host): equal, or followed by '/', '?' or '#'.
bool UriIsWithinOrigin(const std::string& uri, const std::string& origin);

}  // namespace platform
