/*
 * Splits a path at its last separator and at the last dot after it, and caches the split of the
 * running executable for Join to assemble pieces from. A failed lookup or an overlong path shows
 * as empty parts, so callers get empty text rather than an error.
 */
#include "AnalyticsCore/Macros/ModulePathParts.h"

#include "platform/process/ProcessInfo.h"
#include "platform/text/TextEncoding.h"

#include <system_error>

namespace AnalyticsCore {

ModulePathParts ModulePathParts::Split(const std::wstring& path) {
    ModulePathParts parts;
    if (path.empty() || path.size() > kMaximumPath) return parts;
    const std::size_t slash = path.find_last_of(L"/\\");
    const std::size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind(L'.');
    // A dot before the name belongs to a folder: "/opt/app.d/tool" has no extension, while
    // "/opt/tool.bin" gives "tool" and ".bin".
    const std::size_t extensionStart = (dot == std::wstring::npos || dot < nameStart) ? path.size() : dot;
    ModulePathParts split;
    split.folder_ = path.substr(0, nameStart);
    split.fileName_ = path.substr(nameStart, extensionStart - nameStart);
    split.extension_ = path.substr(extensionStart);
    // The pieces go into a second object so that one part too long gives the empty result, not a
    // partial split.
    if (split.folder_.size() > kMaximumPart || split.fileName_.size() > kMaximumPart ||
        split.extension_.size() > kMaximumPart) {
        return parts;
    }
    return split;
}

const ModulePathParts& ModulePathParts::Current() {
    static const ModulePathParts current = [] {
        std::error_code error;
        const auto path = platform::CurrentExecutablePath(error);
        if (error) return ModulePathParts();
        return Split(platform::Utf8ToWide(path.string()));
    }();
    return current;
}

std::wstring ModulePathParts::Join(std::uint32_t mask) const {
    std::wstring text;
    if (mask & kDrive) text += drive_;
    if (mask & kFolder) text += folder_;
    if (mask & kFileName) text += fileName_;
    if (mask & kExtension) text += extension_;
    return text;
}

}  // namespace AnalyticsCore
