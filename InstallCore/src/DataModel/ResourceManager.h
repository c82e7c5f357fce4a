#pragma once

#include "InstallCore/src/DataModel/OverlayManager.h"
#include "ZEBSDK/ZEBFile.h"

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace InstallCore {

// The resource model: signed archives stacked as overlays (a newer archive replaces files of an older one, an
// archive with a whitelist serves only names that match it), texts decoded by their byte-order mark, and a table
// of display strings keyed by lower-case ids. Every operation may run on any thread.
class ResourceManager : public Internal::OverlayManager<Orlix::Internal::v2::ZEBFile, 0> {
public:
    using Base = Internal::OverlayManager<Orlix::Internal::v2::ZEBFile, 0>;
    using Base::AddOverlay;

    ResourceManager() = default;
    ~ResourceManager() override = default;

    // The whitelist is a POSIX extended regular expression matched case-insensitively against the whole name.
    virtual bool AddOverlayWithWhitelist(const std::wstring& path, const std::wstring& whitelist, int& id);
    virtual bool AddOverlayWithWhitelist(std::wstring&& path, std::wstring&& whitelist, int& id);
    // Loads and verifies the archive at path; nothing is added when it does not load (the reader logs why).
    virtual bool AddOverlay(const std::wstring& path, int& id);
    virtual bool AddOverlay(std::wstring&& path, int& id);
    virtual bool AddOverlay(const std::wstring& path);
    virtual bool AddOverlay(std::wstring&& path);
    virtual bool GetString(const std::wstring& id, std::wstring& text) const;
    // Lower-cases the caller's id in place.
    virtual bool GetString(std::wstring&& id, std::wstring& text) const;
    virtual bool SetString(const std::wstring& id, const std::wstring& text);
    virtual bool SetString(const std::wstring& id, std::wstring&& text);
    virtual bool SetString(std::wstring&& id, const std::wstring& text);
    virtual bool SetString(std::wstring&& id, std::wstring&& text);
    // The bytes stay inside the archive: valid while it remains an overlay.
    virtual bool GetFile(const std::wstring& path, const std::uint8_t*& data, std::uint32_t& size) const;
    virtual bool GetFile(std::wstring&& path, const std::uint8_t*& data, std::uint32_t& size) const;
    // UTF-16LE with FF FE, else UTF-8 with or without EF BB BF.
    virtual bool GetText(const std::wstring& path, std::wstring& text) const;

    // Stores every string member of the "strings.json" at path; true when at least one was stored.
    bool LoadStrings(const std::wstring& path);

private:
    std::unordered_map<std::wstring, std::wstring> strings_;
    mutable std::shared_mutex stringsLock_;
};

}  // namespace InstallCore
