#pragma once

#include <cstdint>

namespace InstallCore {

// What a presenter calls on the flow that drives the installation. Shared with presenter libraries loaded at
// run time: the declaration order below is the slot order and must not change, and the destructor stays last.
// Implementations may add slots after it; callers across the library boundary never use them.
class IWebViewFlow {
public:
    // The presenter's page is loaded; the flow begins.
    virtual void Start() = 0;
    // The bytes of a page resource by its path inside the resource archives. The bytes stay owned by the
    // flow's resource model; false when no archive holds the path.
    virtual bool GetResource(const wchar_t* path, const std::uint8_t*& data, std::uint32_t& size) = 0;
    // Kept for the slot order; nobody calls it and it does nothing.
    virtual void Reserved(void* unused) = 0;
    // A display string by id as a new NUL-terminated copy that the caller hands back through FreeString of the
    // same flow (memory never crosses from one module's allocator to another's). False, with `text` untouched,
    // when the id is missing.
    virtual bool GetString(const wchar_t* id, wchar_t*& text) = 0;
    virtual void FreeString(wchar_t* text) = 0;
    // A text message posted by the page.
    virtual void ScriptNotify(const wchar_t* message) = 0;
    // The presenter is going away: the flow makes no further call on it.
    virtual void ReleasePresenter() = 0;
    virtual ~IWebViewFlow() = default;
};

}  // namespace InstallCore
