#include "platform/browser/DesktopSettings.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>

namespace platform {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAccessibilitySchema = "org.gnome.desktop.a11y.interface";

// The desktop's settings of `schemaId` when their schema is installed (opening a missing schema aborts).
GSettings* SchemaSettings(const char* schemaId, const char* key) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
    if (schema == nullptr) return nullptr;
    const bool hasKey = g_settings_schema_has_key(schema, key);
    g_settings_schema_unref(schema);
    return hasKey ? g_settings_new(schemaId) : nullptr;
}

GSettings* InterfaceSettings(const char* key) {
    return SchemaSettings(kInterfaceSchema, key);
}

std::string ThemeName() {
    GtkSettings* gtk = gtk_settings_get_default();
    if (gtk == nullptr) return {};
    gchar* theme = nullptr;
    g_object_get(gtk, "gtk-theme-name", &theme, nullptr);
    const std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    return name;
}

}  // namespace

std::optional<bool> DesktopPrefersDarkTheme() {
    if (GSettings* settings = InterfaceSettings("color-scheme")) {
        gchar* scheme = g_settings_get_string(settings, "color-scheme");
        const std::string value = scheme != nullptr ? scheme : "";
        g_free(scheme);
        g_object_unref(settings);
        if (value == "prefer-dark") return true;
        if (value == "prefer-light") return false;
    }
    GtkSettings* gtk = gtk_settings_get_default();
    if (gtk == nullptr) return std::nullopt;
    gboolean preferDark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
    const std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    if (preferDark) return true;
    if (name.empty()) return std::nullopt;
    const bool darkName = name.size() >= 5 && (name.compare(name.size() - 5, 5, "-dark") == 0 ||
                                               name.compare(name.size() - 5, 5, ":dark") == 0);
    return darkName;
}

std::optional<bool> DesktopHighContrastIsLight() {
    const std::string theme = ThemeName();
    bool on = theme.rfind("HighContrast", 0) == 0;
    if (GSettings* settings = SchemaSettings(kAccessibilitySchema, "high-contrast")) {
        on = on || g_settings_get_boolean(settings, "high-contrast") != FALSE;
        g_object_unref(settings);
    }
    if (!on) return std::nullopt;
    // The inverse high-contrast themes put light text on a dark window.
    return theme.find("Inverse") == std::string::npos;
}

std::optional<double> DesktopTextScale() {
    GSettings* settings = InterfaceSettings("text-scaling-factor");
    if (settings == nullptr) return std::nullopt;
    const double scale = g_settings_get_double(settings, "text-scaling-factor");
    g_object_unref(settings);
    if (scale <= 0) return std::nullopt;
    return scale;
}

}  // namespace platform
