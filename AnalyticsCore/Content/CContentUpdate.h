#pragma once

#include "AnalyticsCore/Content/IUpdateWrapper.h"

#include <memory>
#include <string>

namespace Orlix::Analytics {

// What the "xmlUpdate" plug-in does: one signature-checking XML engine of its own with the TXTVER and HASH
// substitutions, initialised on first need. The engine is initialised without a logger, so its lines go to the
// logger in force (the installer's log) and no other engine of the process is silenced.
class CContentUpdate {
public:
    static constexpr const wchar_t* kName = L"DPX Plugin";
    static constexpr const wchar_t* kVersion = L"2";

    // Null: a new engine of its own.
    explicit CContentUpdate(std::shared_ptr<internal::IUpdateWrapper> updater = nullptr);

    bool EnsureInitialized();
    bool SetVariable(const std::wstring& name, const std::wstring& value);
    bool SetExtractDirectory(const std::wstring& folder);
    bool SetSelfUpdateAllowed(bool allowed);

    // The script methods.
    bool Initialize(const std::wstring& folder, const std::wstring& url, bool selfUpdateAllowed);
    bool Update();
    // Throws std::runtime_error("SetVariable failed").
    void Set(const std::wstring& name, const std::wstring& value);
    // Empty when the variable does not exist.
    std::wstring Get(const std::wstring& name);

private:
    void SetUpProxy(const std::wstring& url);

    std::shared_ptr<internal::IUpdateWrapper> updater_;
    bool initialized_ = false;
};

}  // namespace Orlix::Analytics
