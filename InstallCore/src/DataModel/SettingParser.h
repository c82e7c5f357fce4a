#pragma once

#include "InstallCore/src/DataModel/Manager.h"
#include "InstallCore/src/DataModel/Settings.h"

#include <istream>
#include <string>

namespace InstallCore {

// Reads the setting-file format (INI-like lines: "[Section]" headers, "key=value" lines typed as integer,
// number, bool or string, list items stored as section.1, section.2 ...) into a Settings store.
//
// A parse is a transaction: on success `out` holds exactly the settings of the text, on any failure it keeps
// the content it had before the call. Values are typed as numbers only once some parser of the process has
// been initialised. The virtual functions are declared in their fixed slot order.
class SettingParser : public Internal::Manager {
public:
    SettingParser() = default;
    ~SettingParser() override;

    // Logs nothing; the caller decides what a failure means.
    virtual bool ParseStream(std::istream& stream, Settings& out);
    // Reads the whole file and parses it; file errors and a failed parse are logged.
    virtual bool ParseFile(const std::wstring& path, Settings& out);
    virtual bool ParseFile(std::wstring&& path, Settings& out);

protected:
    // Readies the process-wide number pattern (once per process).
    bool OnInitialize() override;
    void OnUninitialize() override;
};

}  // namespace InstallCore
