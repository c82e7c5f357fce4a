#include "platform/browser/DesktopSettings.h"

#include "platform/process/EnvironmentVariables.h"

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

// The theme the toolkit draws with: GTK_THEME ("Name" or "Name:variant") overrides the setting's theme without
// changing the setting.
std::string ThemeName() {
    if (const std::optional<std::string> forced = ReadEnvironmentVariable("GTK_THEME"); forced && !forced->empty()) {
        return *forced;
    }
    GtkSettings* gtk = gtk_settings_get_default();
    if (gtk == nullptr) return {};
    gchar* theme = nullptr;
    g_object_get(gtk, "gtk-theme-name", &theme, nullptr);
    const std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    return name;
}

bool IsDarkThemeName(const std::string& name) {
    return name.size() >= 5 &&
           (name.compare(name.size() - 5, 5, "-dark") == 0 || name.compare(name.size() - 5, 5, ":dark") == 0);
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
    const std::string name = ThemeName();
    if (IsDarkThemeName(name)) return true;
    GtkSettings* gtk = gtk_settings_get_default();
    if (gtk == nullptr) return std::nullopt;
    gboolean preferDark = FALSE;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &preferDark, nullptr);
    if (preferDark) return true;
    if (name.empty()) return std::nullopt;
    return false;
}

std::optional<bool> DesktopHighContrastIsLight() {
    const std::string theme = ThemeName();
    const bool contrastTheme = theme.rfind("HighContrast", 0) == 0;
    bool on = contrastTheme;
    if (GSettings* settings = SchemaSettings(kAccessibilitySchema, "high-contrast")) {
        on = on || g_settings_get_boolean(settings, "high-contrast") != FALSE;
        g_object_unref(settings);
    }
    if (!on) return std::nullopt;
    // A high-contrast theme has its own colours: the inverse ones put light text on a dark window.
    if (contrastTheme) return theme.find("Inverse") == std::string::npos;
    // High contrast over an ordinary theme keeps the desktop's style: light text on dark where the style is dark.
    return !DesktopPrefersDarkTheme().value_or(false);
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
