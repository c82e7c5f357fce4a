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

struct BrowserColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

struct BrowserOptions {
    std::string title;
    std::int32_t width = 800;           // 96-dpi pixels; the window scales them to the display's resolution
    std::int32_t height = 600;
    std::int32_t minimumWidth = 480;    // 96-dpi pixels the user may shrink the window to; the page scrolls below
    std::int32_t minimumHeight = 360;
    bool rightToLeft = false;
    bool devTools = false;
    bool preferDarkTheme = false;       // dark window decorations and a dark colour scheme for the page
    std::optional<BrowserColour> background;  // behind the splash and before the page paints; nullopt: the theme's
    std::string scheme;                 // serves the page; registered as secure and CORS-enabled
    std::string origin;                 // scheme://host the page lives at; every other navigation is cancelled
    std::string messageHandler;         // script message handler name the page posts text to
    std::string userScript;             // run in the top frame before the page's own scripts
    std::string lateScript;             // run in the top frame after the page's own scripts
    std::filesystem::path dataFolder;   // the browser's data and cache; empty: nothing kept on disk
    std::vector<std::uint8_t> splashPng;  // shown until the first page load completes
    // Loaded from the moment the view exists, so that the web process starts while the window around it is built;
    // empty: nothing until Navigate. Its resources are asked for only once Run turns the main loop.
    std::string startUri;
    // The web process runs in bubblewrap (WebKit's sandbox). Only where WebProcessSandboxAvailable said so: WebKit
    // fails the browser when bubblewrap cannot start.
    bool webSandbox = false;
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
    // The desktop's theme settings changed.
    std::function<void()> themeChanged;
    // The text scale of the desktop changed (the window has been sized again to the display already).
    std::function<void()> textScaleChanged;
};

class BrowserWindow {
public:
    // Initialises GTK on first use; false when no display can be opened, with `reason` saying which displays were
    // named and could not be opened.
    static bool InitializeToolkit();
    static bool InitializeToolkit(std::string& reason);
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
    // The user's text scale (1.0 = 100 %): the whole page is zoomed by the part the display's font resolution does
    // not carry already.
    void SetTextScale(double scale);
    void SetPreferDarkTheme(bool dark);
    // Whether the window offers its close button.
    void SetClosable(bool closable);
    void SetBackground(const std::optional<BrowserColour>& colour);

    // Tests only, defined in platform_browser_testing (the shipped presenters do not carry it).
    // Tests: the window's outer size, the frame included, in logical pixels as it was set.
    void GetLogicalSizeForTesting(std::int32_t& width, std::int32_t& height) const;
    // Tests: the page's area on the screen and the work area of its monitor, in logical pixels.
    struct ScreenRectangle {
        std::int32_t x = 0, y = 0, width = 0, height = 0;
    };
    void GetPageAreaForTesting(ScreenRectangle& page, ScreenRectangle& workArea) const;
    // Tests: the window's outer rectangle on the screen, the window manager's frame included, as the display has it
    // (the window's own where nothing frames it), in logical pixels; all zero while it is not on the screen.
    ScreenRectangle GetFrameAreaForTesting() const;
    // Tests: the page's zoom level.
    double GetZoomForTesting() const;
    // Tests: a key press and release delivered to the window as the keyboard would (`keyval` a GDK key value).
    void SendKeyForTesting(std::uint32_t keyval, std::uint16_t hardwareKeycode, bool shift);
    // Tests: the user's request to close the window as a window manager sends it (a WM_DELETE_WINDOW client
    // message of the X display), delivered through the display.
    void SendCloseRequestForTesting();
    // Tests: whether the window is still open (shown and not destroyed).
    bool IsOpenForTesting() const;
    // Tests: the desktop's GTK theme by name, as the desktop's settings would set it ("HighContrast" ...); the
    // toolkit must be initialised.
    static void SetThemeNameForTesting(const std::string& name);
    // Tests: ends the web process as a crash would.
    void TerminateWebProcessForTesting();
    // Tests: writes what the view shows as PNG; false on failure. Runs the main loop until done.
    bool SnapshotForTesting(const std::filesystem::path& png);
    // Tests: writes what the view shows as PNG without waiting; `done` gets whether it was written.
    void SnapshotForTestingAsync(const std::filesystem::path& png, std::function<void(bool written)> done);
    // Tests: what the window shows on the screen (its client area as the display has it), top row first, 3 bytes a
    // pixel; empty while the window is not on the screen.
    struct ScreenFrame {
        std::int32_t width = 0, height = 0;
        std::vector<std::uint8_t> rgb;
    };
    ScreenFrame CaptureScreenFrameForTesting() const;
    // Tests: calls `frame` on the main thread every `intervalMs` milliseconds with what the window shows, from the
    // first moment it is on the screen until the window goes (frames while it is not on the screen are skipped). A
    // frame waits for the toolkit's pending drawing: captures never keep the window from being drawn.
    void CaptureScreenFramesForTesting(std::uint32_t intervalMs, std::function<void(const ScreenFrame&)> frame);
    // Tests: one more script message handler of the page's top frame, for a test's own driver script.
    void AddTestMessageHandler(const std::string& name, std::function<void(const std::string& text)> handler);

    struct State;

private:
    explicit BrowserWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Whether `uri` lies within `origin` (scheme://host): equal, or followed by '/', '?' or '#'.
bool UriIsWithinOrigin(const std::string& uri, const std::string& origin);

}  // namespace platform
