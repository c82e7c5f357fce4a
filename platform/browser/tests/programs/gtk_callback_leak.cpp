// Helper of the sanitizer build's leak-report test: starts GTK with a window, as the presenters do, and leaks one
// block from a callback of ours that the GLib main loop runs. Exits 0 itself; the leak checker decides the status.
// Exit 3: GTK could not start (no display).
#include <gtk/gtk.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr std::size_t kLeakSize = 4242;
void* volatile g_sink = nullptr;

gboolean LeakFromProjectCallback(gpointer) {
    auto* lost = new unsigned char[kLeakSize];
    std::memset(lost, 0x5A, kLeakSize);
    g_sink = lost;
    g_sink = nullptr;   // the only pointer is gone: a leak of ours, inside the main loop
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 3;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("leak check"));
    gtk_widget_show_all(window);
    g_timeout_add(50, &LeakFromProjectCallback, nullptr);
    gtk_main();
    gtk_widget_destroy(window);
    return 0;
}
