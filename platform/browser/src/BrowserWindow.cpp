/*
 * Shows one web page in a GTK window through WebKit, with a splash image first, and keeps page
 * content to a single origin. Create builds everything around one heap-allocated State, whose
 * address each GTK and WebKit handler receives as its data pointer. Requests for the page's
 * scheme, script messages, load results and close requests arrive at those handlers and go on to
 * the owner's callbacks when these are set. Window size and page zoom are recomputed when the font
 * resolution changes, and the size also when the window manager reports another frame. Once the
 * window is destroyed, OnDestroy nulls the widget pointers, which the other methods test before
 * use. Create starts with the toolkit, then Show and Run follow.
 */
#include "platform/browser/BrowserWindow.h"

#include "BrowserWindowState.h"
#include "LeakCheckPause.h"
#include "WindowFrame.h"
#include "platform/browser/DesktopSettings.h"
#include "platform/browser/DisplayScale.h"
#include "platform/process/EnvironmentVariables.h"

#include <cstdio>
#include <utility>

namespace platform {

// Gives the text of a script message, or nullopt when the view is gone, the top frame is elsewhere
// or the value is not a string. An empty string is still a message, so callers test the optional
// and not the text.
std::optional<std::string> TopFrameText(BrowserWindow::State* state, WebKitJavascriptResult* result) {
    if (state->view == nullptr) return std::nullopt;
    // Navigation never leaves the origin, but a message is taken only while the top frame shows our page.
    const gchar* current = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(state->view));
    if (current == nullptr || !UriIsWithinOrigin(current, state->options.origin)) return std::nullopt;
    // The value belongs to the result and is not released here, while the text made from it below
    // is a new allocation that needs g_free.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return std::nullopt;
    gchar* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    return message;
}

namespace {

// Drops one reference and clears the pointer, so a null or already released member is skipped.
template <typename T>
void Unref(T*& object) {
    if (object != nullptr) g_object_unref(object);
    object = nullptr;
}

// Returning G_SOURCE_REMOVE makes the source run once. GLib then calls DeletePosted for the task,
// so it is not deleted here.
gboolean RunPosted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// Runs when the source is destroyed, so a task removed before its turn is freed too.
void DeletePosted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// The cast holds for navigation and new-window decisions only; a response decision is another
// type, and OnDecidePolicy does not pass one. A missing URI becomes an empty string, which
// UriIsWithinOrigin refuses.
std::string RequestUri(WebKitPolicyDecision* decision) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    return uri != nullptr ? uri : "";
}

// Answers a scheme request from memory. g_bytes_new copies the data, so the caller's vector may go
// as soon as this returns. The response takes over the headers, which is why only the response,
// the stream and the bytes are released at the end.
void FinishWithStatus(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& type,
                      const std::vector<std::uint8_t>& data) {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
    webkit_uri_scheme_response_set_status(response, status, reason);
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // No frame of another origin may load inside the page, so none can reach the message handler.
    soup_message_headers_append(headers, "Content-Security-Policy", "frame-src 'none'");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "null");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Serves the page's scheme from the resource callback. A URI outside the origin, an unset callback
// and a callback without a resource all end in an empty 404, so the request is finished on each
// path and the page does not wait for an answer.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<BrowserResource> resource;
    if (UriIsWithinOrigin(uri, state->options.origin) && state->callbacks.resource) {
        resource = state->callbacks.resource(uri);
    }
    if (resource) {
        FinishWithStatus(request, 200, "OK", resource->contentType, resource->data);
    } else {
        FinishWithStatus(request, 404, "Resource Not Found", "", {});
    }
}

// A message TopFrameText refuses is dropped without an answer to the page.
void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    std::optional<std::string> text = TopFrameText(state, result);
    if (text && state->callbacks.message) state->callbacks.message(*text);
}

// TRUE tells WebKit the decision is made here; FALSE leaves it to WebKit's default, as for
// responses and for navigation within the origin. A link meant for a new window is never opened:
// its URI goes to the owner, whatever its origin.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        const std::string uri = RequestUri(decision);
        webkit_policy_decision_ignore(decision);
        if (state->callbacks.newWindow) state->callbacks.newWindow(uri);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Top frame and sub-frames alike: nothing outside the page's origin is ever shown.
        const std::string uri = RequestUri(decision);
        if (!UriIsWithinOrigin(uri, state->options.origin)) {
            webkit_policy_decision_ignore(decision);
            if (state->callbacks.navigationCancelled) state->callbacks.navigationCancelled(uri);
            return TRUE;
        }
    }
    return FALSE;
}

// WebKit asks here for a view to hold a new window. Null means none is made, so the owner only
// learns the URI, through the same callback as in OnDecidePolicy.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    if (state->callbacks.newWindow) state->callbacks.newWindow(uri != nullptr ? uri : "");
    return nullptr;
}

// Swaps the splash for the page once. Later loads return early, so they do not take the keyboard
// focus again.
void ShowPage(BrowserWindow::State* state) {
    if (state->pageShown || state->stack == nullptr) return;
    state->pageShown = true;
    gtk_stack_set_visible_child_name(GTK_STACK(state->stack), "page");
    // Keys reach the page from the start, without a first Tab into the view.
    if (state->view != nullptr) gtk_widget_grab_focus(state->view);
}

// Earlier load stages are ignored. The page is made visible before the callback, so the owner
// already finds it on screen.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    ShowPage(state);
    const gchar* uri = webkit_web_view_get_uri(view);
    if (state->callbacks.loaded) state->callbacks.loaded(true, uri != nullptr ? uri : "");
}

// Reports a failed load to the owner. FALSE on each path lets WebKit go on with its own handling
// of the error.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    // A cancelled navigation (our own policy) is no page failure.
    if (error != nullptr && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
    // WebKit gives this error when a policy decision stops a load, as OnDecidePolicy does for URIs
    // outside the origin; the owner has then been told through navigationCancelled.
    if (error != nullptr && g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        return FALSE;
    }
    if (state->callbacks.loaded) state->callbacks.loaded(false, uri != nullptr ? uri : "");
    return FALSE;
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    if (state->callbacks.webProcessEnded) state->callbacks.webProcessEnded();
}

// For this signal TRUE keeps the window and FALSE lets GTK destroy it, the reverse of the
// callback's answer: closeRequested returning true closes. Without a callback the window closes
// unasked.
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    if (state->forceClose || !state->callbacks.closeRequested) return FALSE;
    return state->callbacks.closeRequested() ? FALSE : TRUE;
}

// Reached by the user's close, Close and the destructor alike. GTK destroys the child widgets with
// the window, so the view and stack pointers must go too. Quitting the loop makes Run return.
void OnDestroy(GtkWidget*, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    state->closed = true;
    state->window = nullptr;
    state->view = nullptr;
    state->stack = nullptr;
    if (state->loop != nullptr) g_main_loop_quit(state->loop);
}

// Falls back step by step: the monitor under the window, then the primary one, then the first. An
// unrealised window has no GdkWindow yet, and some displays name no primary monitor. The result
// belongs to the display and may be null.
GdkMonitor* WindowMonitor(BrowserWindow::State* state) {
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr) return nullptr;
    GdkMonitor* monitor = nullptr;
    if (state->window != nullptr && gtk_widget_get_window(state->window) != nullptr) {
        monitor = gdk_display_get_monitor_at_window(gdk, gtk_widget_get_window(state->window));
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(gdk);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(gdk, 0);
    return monitor;
}

DisplayScale ReadDisplayScale(BrowserWindow::State* state) {
    DisplayScale display;
    if (GdkMonitor* monitor = WindowMonitor(state)) display.scaleFactor = gdk_monitor_get_scale_factor(monitor);
    gint xftDpi = -1;
    g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xftDpi, nullptr);
    // GTK states this setting in 1024ths of a dot per inch: 98304 gives 96, 122880 gives 120. With
    // no positive value fontDpi stays 0, which stands for none stated.
    if (xftDpi > 0) display.fontDpi = xftDpi / 1024.0;
    if (const std::optional<double> textScale = DesktopTextScale()) display.textScale = *textScale;
    return display;
}

// The page's zoom for the text scale: the whole page (its controls too), by what the font resolution, which the
// browser already zooms the page by, does not carry.
void ApplyPageZoom(BrowserWindow::State* state) {
    // A scale of zero or less leaves the zoom as it is.
    if (state->view == nullptr || state->textScale <= 0) return;
    DisplayScale display = ReadDisplayScale(state);
    // The scale given to SetTextScale replaces the desktop's, which ReadDisplayScale has just
    // filled in.
    display.textScale = state->textScale;
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(state->view));
    webkit_settings_set_zoom_text_only(settings, FALSE);
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(state->view), PageZoom(display));
}

// The window's outer size, the window manager's frame included, for the display it is on, inside the monitor's work
// area (centred there when `place`), and resizable down to the least client size that still shows the page's
// controls; below that the page scrolls.
void ApplyWindowSize(BrowserWindow::State* state, bool place) {
    const DisplayScale display = ReadDisplayScale(state);
    state->fontDpi = display.fontDpi;
    // Stays all zero when no monitor is found, and the window is then not moved.
    ScreenArea area;
    if (GdkMonitor* monitor = WindowMonitor(state)) {
        GdkRectangle workArea{};
        gdk_monitor_get_workarea(monitor, &workArea);
        area = {workArea.x, workArea.y, workArea.width, workArea.height};
    }
    const WindowPlacement placed =
        PlaceWindow(LogicalLength(state->options.width, display), LogicalLength(state->options.height, display),
                    LogicalLength(state->options.minimumWidth, display),
                    LogicalLength(state->options.minimumHeight, display), state->frameExtents, area);
    state->logicalWidth = placed.frame.width;
    state->logicalHeight = placed.frame.height;
    // The minimum is requested on the stack because GTK does not let a window shrink below what
    // its child asks for.
    gtk_widget_set_size_request(state->stack, placed.minimumWidth, placed.minimumHeight);
    // The toolkit sizes the client area; the window manager's frame goes around it.
    gtk_window_resize(GTK_WINDOW(state->window), placed.clientWidth, placed.clientHeight);
    // With the default (north-west) gravity the position is the frame's top left corner.
    if (place && area.width > 0 && area.height > 0) {
        gtk_window_move(GTK_WINDOW(state->window), placed.frame.x, placed.frame.y);
    }
}

// The frame as the window manager reports it (its estimate before the window shows, its frame once shown): the outer
// size stays, the client area gives way. The first report centres the window again; a later one (another theme)
// leaves it where the user may have put it, and one for a maximised or minimised window only is kept for later.
void UseReportedFrame(BrowserWindow::State* state) {
    const std::optional<FrameExtents> reported = ReadFrameExtents(state->window);
    // An unchanged report must stop here: resizing for it would undo a size the user has chosen
    // since.
    if (!reported || (state->frameReported && *reported == state->frameExtents)) return;
    // Read before the flag is set below, since it decides both whether to centre and whether a
    // minimised or maximised window is left alone.
    const bool first = !state->frameReported;
    state->frameExtents = *reported;
    state->frameReported = true;
    // The extents are already stored, so the next ApplyWindowSize uses them even though this
    // report resizes nothing.
    if (!first && (state->iconified || state->maximized)) return;
    ApplyWindowSize(state, first);
}

// FALSE lets GTK and other handlers see the event as well.
gboolean OnPropertyChanged(GtkWidget*, GdkEventProperty* event, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    if (state->window != nullptr && IsFrameExtentsChange(event)) UseReportedFrame(state);
    return FALSE;
}

// The signal comes from the toolkit's settings, which live on after the window closes, hence the
// test for a window. The size is renewed without centring, and the zoom as well, because the share
// of the text scale left to the page depends on the font resolution.
void OnFontDpiChanged(GObject*, GParamSpec*, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    if (state->window == nullptr) return;
    // A minimised window keeps its size until it is shown again.
    if (state->iconified) return;
    ApplyWindowSize(state, false);
    ApplyPageZoom(state);
    if (state->callbacks.textScaleChanged) state->callbacks.textScaleChanged();
}

// Serves both the theme name and the dark preference, so SetPreferDarkTheme leads here too.
void OnThemeChanged(GObject*, GParamSpec*, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    if (state->window != nullptr && state->callbacks.themeChanged) state->callbacks.themeChanged();
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* state = static_cast<BrowserWindow::State*>(data);
    state->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Full-screen and tiled windows count as maximised, because in these states the window manager
    // sets the size and a resize from UseReportedFrame would work against it.
    state->maximized = (event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                                   GDK_WINDOW_STATE_TILED)) != 0;
    return FALSE;
}

// Applies the colour in three layers: the GTK style, the display server's window and the web view.
// It realises the window, so the window has a GdkWindow afterwards even while hidden.
void ApplyBackground(BrowserWindow::State* state, const std::optional<BrowserColour>& colour) {
    if (state->window == nullptr) return;
    // One provider is made on first use and reloaded later, so a new colour replaces the old rule
    // instead of adding another.
    if (state->css == nullptr) {
        state->css = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(state->window), GTK_STYLE_PROVIDER(state->css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // With components up to 255 the longest rule takes 48 characters and its terminator, well
    // within 96. Without a colour the text stays empty, and loading it clears the earlier rule.
    char css[96] = "";
    if (colour) {
        std::snprintf(css, sizeof css, "window { background-color: rgb(%u, %u, %u); }", colour->red, colour->green,
                      colour->blue);
    }
    gtk_css_provider_load_from_data(state->css, css, -1, nullptr);
    // Maps 0 to 255 onto 0 to 1, so 51 becomes 0.2. Without a colour the view gets opaque white,
    // while the GdkWindow's own background is left untouched.
    const GdkRGBA background = colour ? GdkRGBA{colour->red / 255.0, colour->green / 255.0, colour->blue / 255.0, 1.0}
                                      : GdkRGBA{1.0, 1.0, 1.0, 1.0};
    // The display server fills the window with this colour itself the moment it appears: on a loaded machine the
    // toolkit's first drawing can come many frames later, and until then the window showed whatever lay beneath.
    gtk_widget_realize(state->window);
    if (GdkWindow* window = gtk_widget_get_window(state->window); window != nullptr && colour) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(window, &background);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    if (state->view == nullptr) return;
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(state->view), &background);
}

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string EnvironmentValue(const char* name) {
    std::optional<std::string> value = ReadEnvironmentVariable(name);
    return value ? *value : std::string();
}

// The displays the environment names, as a reader of the log needs them to see why none could be opened.
std::string NamedDisplays() {
    // The socket is looked at first, as the Wayland client library does. X is added rather than
    // chosen instead, since GTK can try both. WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0 without an
    // authority file give "Wayland display wayland-0, X display :0 (X authority none)".
    std::string named;
    if (const std::string socket = EnvironmentValue("WAYLAND_SOCKET"); !socket.empty()) {
        named = "Wayland socket descriptor " + socket;
    } else if (const std::string wayland = EnvironmentValue("WAYLAND_DISPLAY"); !wayland.empty()) {
        named = "Wayland display " + wayland;
    }
    if (const std::string x = EnvironmentValue("DISPLAY"); !x.empty()) {
        // Where XAUTHORITY is unset the X library reads the home folder's file, when there is one.
        std::string authority = EnvironmentValue("XAUTHORITY");
        if (authority.empty()) {
            const std::string home = EnvironmentValue("HOME");
            // With an error code exists does not throw, and a home folder that cannot be examined
            // counts as having no file.
            std::error_code error;
            authority = !home.empty() && std::filesystem::exists(home + "/.Xauthority", error) ? home + "/.Xauthority"
                                                                                                : "none";
        }
        if (!named.empty()) named += ", ";
        named += "X display " + x + " (X authority " + authority + ")";
    }
    return named;
}

// Returns a widget even for empty or undecodable data, a blank image then, so the stack has its
// splash child. The loader owns the pixbuf and the image takes its own reference, so the loader
// may go once the image is made.
GtkWidget* SplashWidget(const std::vector<std::uint8_t>& png) {
    if (png.empty()) return gtk_image_new();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GtkWidget* image = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) image = gtk_image_new_from_pixbuf(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return image != nullptr ? image : gtk_image_new();
}

}  // namespace

bool UriIsWithinOrigin(const std::string& uri, const std::string& origin) {
    if (origin.empty() || uri.compare(0, origin.size(), origin) != 0) return false;
    if (uri.size() == origin.size()) return true;
    const char next = uri[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

bool BrowserWindow::InitializeToolkit() {
    std::string reason;
    return InitializeToolkit(reason);
}

bool BrowserWindow::InitializeToolkit(std::string& reason) {
    struct Outcome {
        bool initialized = false;
        std::string reason;
    };
    // Runs once per process, and later calls repeat the first outcome even if the environment has
    // changed.
    static const Outcome outcome = [] {
        // Named before GTK runs: a Wayland connection consumes WAYLAND_SOCKET.
        const std::string named = NamedDisplays();
        Outcome result;
        // Unlike gtk_init, this returns on failure instead of ending the process, so the reason
        // can be reported.
        result.initialized = gtk_init_check(nullptr, nullptr) != FALSE;
        if (!result.initialized) {
            result.reason = named.empty()
                                ? "no display is named (DISPLAY, WAYLAND_DISPLAY and WAYLAND_SOCKET are unset)"
                                : "the display cannot be opened: " + named;
        }
        return result;
    }();
    // Overwrites the caller's string on success too, with an empty one.
    reason = outcome.reason;
    return outcome.initialized;
}

// May be called from another thread: GLib runs the task on the default main context. The source
// owns the heap copy of the task. Default priority keeps the task from waiting behind idle work.
// It needs that context to be iterated, by Run or by the destructor's draining loop.
void BrowserWindow::PostToMainThread(std::function<void()> task) {
    g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(task)), DeletePosted);
}

BrowserWindow::BrowserWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Returns a hidden window whose first load may already be under way, or null with the reason in
// error. The order matters: the context and its scheme come before the view, the view's handlers
// before the load, and window and stack before anything sizes them.
std::unique_ptr<BrowserWindow> BrowserWindow::Create(const BrowserOptions& options, BrowserCallbacks callbacks,
                                                     std::string& error) {
    if (!InitializeToolkit(error)) return nullptr;
    auto state = std::make_unique<State>();
    state->options = options;
    state->callbacks = std::move(callbacks);
    // The handlers keep this address. Moving the unique_ptr into the BrowserWindow at the end does
    // not move the State, so the address stays valid until the destructor is done.
    State* raw = state.get();

    // An ephemeral context keeps site data in memory only; with a folder, data and cache get
    // separate subfolders.
    if (options.dataFolder.empty()) {
        state->context = webkit_web_context_new_ephemeral();
    } else {
        const std::string data = (options.dataFolder / "data").string();
        const std::string cache = (options.dataFolder / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        state->context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    }
    if (state->context == nullptr) {
        error = "web context not created";
        return nullptr;
    }
    // Before the context starts its first web process: the page's content then runs in its own namespaces.
    if (options.webSandbox) webkit_web_context_set_sandbox_enabled(state->context, TRUE);
    webkit_web_context_set_cache_model(state->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // No destroy function is given because WebKit does not own the State. The destructor releases
    // the context before the State goes.
    webkit_web_context_register_uri_scheme(state->context, options.scheme.c_str(), OnSchemeRequest, raw, nullptr);
    // Secure and CORS-enabled (not local): fetch, XHR and module scripts then work on the page's own origin.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, options.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options.scheme.c_str());

    state->contentManager = webkit_user_content_manager_new();
    if (!options.messageHandler.empty()) {
        // The signal's detail names the handler, so other handlers' messages do not arrive here.
        // Connecting before registering leaves no moment in which a message could be lost.
        const std::string signal = "script-message-received::" + options.messageHandler;
        g_signal_connect(state->contentManager, signal.c_str(), G_CALLBACK(OnScriptMessage), raw);
        webkit_user_content_manager_register_script_message_handler(state->contentManager,
                                                                    options.messageHandler.c_str());
    }
    // The first script runs before the page's own scripts, the second once the document is parsed.
    // Both go into the top frame only, and empty ones are skipped.
    const std::pair<const std::string*, WebKitUserScriptInjectionTime> scripts[] = {
        {&options.userScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START},
        {&options.lateScript, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END},
    };
    for (const auto& [text, when] : scripts) {
        if (text->empty()) continue;
        WebKitUserScript* script = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when,
                                                          nullptr, nullptr);
        webkit_user_content_manager_add_script(state->contentManager, script);
        webkit_user_script_unref(script);
    }

    {
        const LeakCheckPause pause;
        // Context and content manager can be set only at construction, so the view is made by
        // property. The block ends the pause as soon as the view exists.
        state->view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state->context,
                                              "user-content-manager", state->contentManager, nullptr));
    }
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(state->view));
    webkit_settings_set_enable_developer_extras(settings, options.devTools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Set before the theme signals are connected below, so this first setting does not call
    // themeChanged.
    if (options.preferDarkTheme) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    g_signal_connect(state->view, "decide-policy", G_CALLBACK(OnDecidePolicy), raw);
    g_signal_connect(state->view, "create", G_CALLBACK(OnCreate), raw);
    g_signal_connect(state->view, "load-changed", G_CALLBACK(OnLoadChanged), raw);
    g_signal_connect(state->view, "load-failed", G_CALLBACK(OnLoadFailed), raw);
    g_signal_connect(state->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), raw);
    if (!options.devTools) {
        // No context menu without developer tools.
        g_signal_connect(state->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                                      WebKitHitTestResult*, gpointer) -> gboolean {
                             return TRUE;
                         }),
                         nullptr);
    }
    // Starting the web process is the longest wait before the page: it runs beside the rest of the set-up.
    if (!options.startUri.empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(state->view), options.startUri.c_str());

    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The window manager's frame reports arrive as property changes.
    gtk_widget_add_events(state->window, GDK_PROPERTY_CHANGE_MASK);
    gtk_window_set_title(GTK_WINDOW(state->window), options.title.c_str());
    if (options.rightToLeft) gtk_widget_set_direction(state->window, GTK_TEXT_DIR_RTL);
    state->stack = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(state->stack), SplashWidget(options.splashPng), "splash");
    gtk_stack_add_named(GTK_STACK(state->stack), state->view, "page");
    gtk_container_add(GTK_CONTAINER(state->window), state->stack);
    // Needs both window and stack, and comes before ApplyBackground realises the window, so the
    // window is created at its intended size.
    ApplyWindowSize(raw, true);
    ApplyBackground(raw, options.background);
    // Asked for once the window is realised and named: the answer is usually in by the time the window shows.
    state->frameRequested = RequestFrameExtents(state->window);
    g_signal_connect(state->window, "property-notify-event", G_CALLBACK(OnPropertyChanged), raw);
    g_signal_connect(state->window, "delete-event", G_CALLBACK(OnDeleteEvent), raw);
    g_signal_connect(state->window, "destroy", G_CALLBACK(OnDestroy), raw);
    g_signal_connect(state->window, "window-state-event", G_CALLBACK(OnWindowState), raw);
    GtkSettings* toolkit = gtk_settings_get_default();
    // These settings are shared by the whole process, so the destructor must disconnect the
    // handlers, or they would be called with a State that is gone.
    g_signal_connect(toolkit, "notify::gtk-xft-dpi", G_CALLBACK(OnFontDpiChanged), raw);
    g_signal_connect(toolkit, "notify::gtk-theme-name", G_CALLBACK(OnThemeChanged), raw);
    g_signal_connect(toolkit, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(OnThemeChanged), raw);
    // A stack switches only to a child that is itself visible, so everything is shown, the splash
    // chosen, and the top-level window alone hidden again until Show.
    gtk_widget_show_all(state->window);
    gtk_stack_set_visible_child_name(GTK_STACK(state->stack), "splash");
    gtk_widget_hide(state->window);
    return std::unique_ptr<BrowserWindow>(new BrowserWindow(std::move(state)));
}

// Takes things down while the State still exists: handlers and timed sources first, then the
// window, then events still pending on the main context, whose handlers may read the State. Tasks
// from PostToMainThread can therefore still run here.
BrowserWindow::~BrowserWindow() {
    // The toolkit's settings outlive the window.
    g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), state_.get());
    for (const guint source : state_->testSources) g_source_remove(source);
    if (state_->window != nullptr) {
        // Marks the close as decided, so closeRequested cannot hold it up.
        state_->forceClose = true;
        gtk_widget_destroy(state_->window);
    }
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // Released after the window, and with it the view that used them, is destroyed.
    Unref(state_->contentManager);
    Unref(state_->context);
    Unref(state_->css);
    if (state_->loop != nullptr) g_main_loop_unref(state_->loop);
}

void BrowserWindow::Show() {
    if (state_->window == nullptr) return;
    // The window shows at its size with the window manager's estimate of its frame, when the estimate comes within a
    // moment; otherwise the frame's first report after the window shows corrects the size.
    if (state_->frameRequested && !state_->frameReported) AwaitFrameExtents(state_->window);
    // Applies the estimate before the window appears. With no report it changes nothing, and the
    // size from Create stands.
    UseReportedFrame(state_.get());
    gtk_widget_show(state_->window);
}

// The load passes OnDecidePolicy like a link does, so a URI outside the origin is cancelled and
// reported. After the window has closed the call does nothing.
void BrowserWindow::Navigate(const std::string& uri) {
    if (state_->view != nullptr) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(state_->view), uri.c_str());
}

// The script is sent off without waiting, and with no completion callback its result or error is
// not reported. The length of -1 makes WebKit read up to the first zero byte.
void BrowserWindow::RunScript(const std::string& script) {
    if (state_->view == nullptr) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(state_->view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void BrowserWindow::Minimize() {
    if (state_->window != nullptr) gtk_window_iconify(GTK_WINDOW(state_->window));
}

// Closes without asking closeRequested. OnDestroy runs inside the destroy call, so the window
// pointer is null afterwards and a second Close returns at once.
void BrowserWindow::Close() {
    if (state_->window == nullptr) return;
    state_->forceClose = true;
    gtk_widget_destroy(state_->window);
}

// Blocks until OnDestroy quits the loop. The closed test is needed because a quit before the loop
// runs is not remembered, and the loop would then have nothing to end it.
void BrowserWindow::Run() {
    if (state_->closed) return;
    if (state_->loop == nullptr) state_->loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(state_->loop);
}

// The scale is kept, so OnFontDpiChanged can apply it again at another font resolution.
void BrowserWindow::SetTextScale(double scale) {
    state_->textScale = scale;
    ApplyPageZoom(state_.get());
}

// The setting belongs to the process, so it affects its other GTK windows too.
void BrowserWindow::SetPreferDarkTheme(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Asks the window manager to offer or drop its close button; Close works either way.
void BrowserWindow::SetClosable(bool closable) {
    if (state_->window != nullptr) gtk_window_set_deletable(GTK_WINDOW(state_->window), closable ? TRUE : FALSE);
}

void BrowserWindow::SetBackground(const std::optional<BrowserColour>& colour) {
    ApplyBackground(state_.get(), colour);
}

}  // namespace platform
