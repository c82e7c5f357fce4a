#pragma once

#include "InstallCore/src/DataModel/Manager.h"
#include "platform/text/AsciiText.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace InstallCore {
class Settings;
}

namespace InstallCore::Internal {

// Settings overlays are copied in, so the caller keeps its store; every other overlay type (resource archives)
// is moved in, leaving the caller's object empty.
template <typename T>
inline constexpr bool kOverlayIsCopiedIn = false;
template <>
inline constexpr bool kOverlayIsCopiedIn<InstallCore::Settings> = true;

// An ordered stack of named overlays of type T. Every overlay gets a unique id (1, 2, ... until
// OnUninitialize starts again at 1), a lower-cased name and optionally a filter text. Derived managers answer
// lookups from the newest overlay to the oldest (VisitNewestFirst). N only tells instantiations apart.
//
// Locks: the table lock guards the overlay table and the filter table, the list lock the overlay list. When
// both are held the table lock is taken first. The virtual functions are declared in their fixed slot order.
template <typename T, int N>
class OverlayManager : public Manager {
public:
    OverlayManager() = default;
    ~OverlayManager() override = default;

    virtual bool AddOverlay(const std::wstring& name, T&& overlay, int& id) {
        return AddOverlay(std::wstring(name), std::move(overlay), id);
    }

    // Lower-cases the caller's name and moves it into the overlay list.
    virtual bool AddOverlay(std::wstring&& name, T&& overlay, int& id) {
        const int newId = idCounter_.fetch_add(1) + 1;
        {
            std::unique_lock tableLock(tableLock_);
            bool inserted = false;
            if constexpr (kOverlayIsCopiedIn<T>) {
                inserted = overlayTable_.try_emplace(newId, std::as_const(overlay)).second;
            } else {
                inserted = overlayTable_.try_emplace(newId, std::move(overlay)).second;
            }
            if (!inserted) return false;
        }
        platform::FoldAsciiInPlace(name);
        {
            std::unique_lock listLock(listLock_);
            overlayList_.push_back(OverlayEntry{newId, std::move(name)});
        }
        id = newId;
        return true;
    }

    // False only for a negative id; the id need not name an overlay yet.
    virtual bool SetOverlayFilter(int id, std::wstring&& filter) {
        if (id < 0) return false;
        std::unique_lock tableLock(tableLock_);
        filterTable_[id] = std::move(filter);
        return true;
    }

    virtual bool SwapOverlays(int id1, int id2) {
        std::unique_lock listLock(listLock_);
        OverlayEntry* noted[2] = {nullptr, nullptr};
        int count = 0;
        for (OverlayEntry& entry : overlayList_) {
            if (entry.id == id1 || entry.id == id2) {
                noted[count++] = &entry;
                if (count == 2) break;
            }
        }
        if (count != 2) return false;
        std::swap(*noted[0], *noted[1]);
        return true;
    }

    // The overlay's filter goes with it: ids are reused after OnUninitialize, and a stale filter would
    // otherwise restrict an unrelated overlay that later receives the same id.
    virtual bool RemoveOverlay(int id) {
        std::unique_lock tableLock(tableLock_);
        const auto tableEntry = overlayTable_.find(id);
        if (tableEntry == overlayTable_.end()) return false;
        std::unique_lock listLock(listLock_);
        const auto listEntry = FindListEntry(id);
        if (listEntry == overlayList_.end()) return false;
        overlayTable_.erase(tableEntry);
        overlayList_.erase(listEntry);
        filterTable_.erase(id);
        return true;
    }

    virtual bool FindOverlay(const std::wstring& name, int& id) const {
        return FindOverlay(std::wstring(name), id);
    }

    // Lower-cases the caller's name in place; the oldest overlay of that name wins.
    virtual bool FindOverlay(std::wstring&& name, int& id) const {
        platform::FoldAsciiInPlace(name);
        std::shared_lock listLock(listLock_);
        for (const OverlayEntry& entry : overlayList_) {
            if (entry.name == name) {
                id = entry.id;
                return true;
            }
        }
        return false;
    }

    virtual bool GetOverlayName(int id, std::wstring& name) const {
        std::shared_lock listLock(listLock_);
        for (const OverlayEntry& entry : overlayList_) {
            if (entry.id == id) {
                name = entry.name;
                return true;
            }
        }
        return false;
    }

    // The filter text stored for an id; false (and `filter` untouched) when there is none.
    bool GetOverlayFilter(int id, std::wstring& filter) const {
        std::shared_lock tableLock(tableLock_);
        const auto found = filterTable_.find(id);
        if (found == filterTable_.end()) return false;
        filter = found->second;
        return true;
    }

protected:
    bool OnInitialize() override { return true; }

    void OnUninitialize() override { ClearOverlays(); }

    // Destroys every overlay and filter and restarts the ids at 1.
    void ClearOverlays() {
        std::unique_lock tableLock(tableLock_);
        std::unique_lock listLock(listLock_);
        overlayList_.clear();
        overlayTable_.clear();
        filterTable_.clear();
        idCounter_.store(0);
    }

    // The lookup walk of derived managers: asks visit(id, overlay, filter-or-null) for each overlay from the
    // newest to the oldest and stops at the first that answers true. Both locks are held shared meanwhile.
    template <typename Visitor>
    bool VisitNewestFirst(Visitor&& visit) const {
        std::shared_lock tableLock(tableLock_);
        if (overlayTable_.empty()) return false;
        std::shared_lock listLock(listLock_);
        for (auto entry = overlayList_.rbegin(); entry != overlayList_.rend(); ++entry) {
            const auto overlay = overlayTable_.find(entry->id);
            if (overlay == overlayTable_.end()) continue;
            const auto filter = filterTable_.find(entry->id);
            if (visit(entry->id, std::as_const(overlay->second),
                      filter == filterTable_.end() ? nullptr : &filter->second)) {
                return true;
            }
        }
        return false;
    }

    // Asks visit(overlay) for the one overlay with the id, under the table lock (shared); false without it.
    template <typename Visitor>
    bool VisitOverlay(int id, Visitor&& visit) const {
        std::shared_lock tableLock(tableLock_);
        const auto overlay = overlayTable_.find(id);
        if (overlay == overlayTable_.end()) return false;
        return visit(std::as_const(overlay->second));
    }

private:
    struct OverlayEntry {
        std::int32_t id;
        std::wstring name;
    };

    typename std::vector<OverlayEntry>::iterator FindListEntry(int id) {
        for (auto entry = overlayList_.begin(); entry != overlayList_.end(); ++entry) {
            if (entry->id == id) return entry;
        }
        return overlayList_.end();
    }

    std::vector<OverlayEntry> overlayList_;                 // oldest first; guarded by listLock_
    std::unordered_map<std::int32_t, T> overlayTable_;       // guarded by tableLock_
    std::unordered_map<std::int32_t, std::wstring> filterTable_;  // guarded by tableLock_
    std::atomic<std::int32_t> idCounter_{0};
    mutable std::shared_mutex listLock_;
    mutable std::shared_mutex tableLock_;
};

}  // namespace InstallCore::Internal
