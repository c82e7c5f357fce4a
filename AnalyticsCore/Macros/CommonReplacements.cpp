/*
 * Rewrites a text by copying it piece by piece to an output and swapping each known reference for
 * its value. Replace walks the references with FindReference and asks the caller's providers, then
 * a process-wide table built once on first use. Table entries hold no shell of their own: they get
 * the object's _Impl at each call, so objects with different shells can share the table. _Impl
 * also carries the counters of the latest run, which Replace resets at its start.
 */
#include "AnalyticsCore/Macros/CommonReplacements.h"

#include "AnalyticsCore/Macros/ModulePathParts.h"
#include "core_tech/path_helpers.h"

#include <optional>

namespace AnalyticsCore {
namespace {

using ProcessProvider = std::function<std::wstring(const CommonReplacements::_Impl&)>;
using ProcessProviders = std::unordered_map<std::wstring, ProcessProvider>;

ProcessProvider ModulePart(std::uint32_t mask) {
    return [mask](const CommonReplacements::_Impl&) { return ModulePathParts::Current().Join(mask); };
}

// The id comes from the core library's table by name, so the names here are the only list to keep.
ProcessProvider KnownFolder(const wchar_t* name) {
    const std::wstring text(name);
    // Looked up once, when the table is built; a name the library lacks gives an empty id, so its
    // reference later stays as written.
    const std::optional<platform::GUID> id = core_tech::v1::find_known_folder(text.data(), text.size());
    return [id](const CommonReplacements::_Impl& impl) -> std::wstring {
        if (!id || !impl.shell) return {};
        std::wstring path;
        const platform::HRESULT result = impl.shell->GetKnownFolderPath(*id, 0, nullptr, path);
        if (result < 0) return {};
        return path;
    };
}

const ProcessProviders& ProcessWideProviders() {
    // Initialization of a function-local static is thread-safe, and the table is only read
    // afterwards, so threads need no lock here.
    static const ProcessProviders providers = [] {
        ProcessProviders table;
        table.emplace(L"$(App.Binary)", ModulePart(ModulePathParts::kFileName | ModulePathParts::kExtension));
        table.emplace(L"$(App.Name)", ModulePart(ModulePathParts::kFileName));
        table.emplace(L"$(App.Folder)", ModulePart(ModulePathParts::kDrive | ModulePathParts::kFolder));
        table.emplace(L"$(App.Path)", ModulePart(ModulePathParts::kDrive | ModulePathParts::kFolder |
                                                 ModulePathParts::kFileName | ModulePathParts::kExtension));
        for (const wchar_t* name :
             {L"FOLDERID_Profile", L"FOLDERID_Desktop", L"FOLDERID_Documents", L"FOLDERID_LocalAppDataLow",
              L"FOLDERID_LocalAppData", L"FOLDERID_RoamingAppData", L"FOLDERID_ProgramData",
              L"FOLDERID_ProgramFiles", L"FOLDERID_ProgramFilesX64", L"FOLDERID_ProgramFilesX86",
              L"FOLDERID_ProgramFilesCommon", L"FOLDERID_ProgramFilesCommonX64",
              L"FOLDERID_ProgramFilesCommonX86"}) {
            table.emplace(std::wstring(L"$(") + name + L")", KnownFolder(name));
        }
        return table;
    }();
    return providers;
}

// The first reference at or after `from`: "$(", one or more characters other than '$', '(' and ')', then ")".
bool FindReference(const std::wstring& text, std::size_t from, std::size_t& start, std::size_t& length) {
    // The search resumes one past a failed "$(", not past the scanned text, so in "$(a$(b)" the
    // attempt at 0 ends at the second '$' and "$(b)" at 3 is found.
    for (std::size_t i = text.find(L"$(", from); i != std::wstring::npos; i = text.find(L"$(", i + 1)) {
        std::size_t j = i + 2;
        while (j < text.size() && text[j] != L'$' && text[j] != L'(' && text[j] != L')') ++j;
        if (j > i + 2 && j < text.size() && text[j] == L')') {
            start = i;
            // j stands on the closing ')': for "$(App.Name)" at 0 it is 10, so the length is 11.
            length = j + 1 - i;
            return true;
        }
    }
    return false;
}

}  // namespace

CommonReplacements::CommonReplacements(std::shared_ptr<ShlObjAPI> shell) : impl_(std::make_shared<_Impl>()) {
    impl_->shell = shell ? std::move(shell) : std::make_shared<ShlObjAPI>();
}

CommonReplacements::~CommonReplacements() = default;

bool CommonReplacements::Replace(std::wstring& text, const Providers& extra) {
    impl_->found = 0;
    impl_->changed = 0;
    const ProcessProviders& table = ProcessWideProviders();
    std::wstring output;
    std::size_t position = 0;
    std::size_t start = 0;
    std::size_t length = 0;
    // Replacement text goes to the output and is never searched again.
    while (FindReference(text, position, start, length)) {
        ++impl_->found;
        const std::wstring reference = text.substr(start, length);
        std::wstring replacement;
        // An extra provider hides the shared one of the same name even when it is null or answers
        // empty.
        if (const auto own = extra.find(reference); own != extra.end()) {
            if (own->second) replacement = own->second();
        } else if (const auto shared = table.find(reference); shared != table.end()) {
            replacement = shared->second(*impl_);
        }
        if (replacement.empty()) replacement = reference;
        // A provider that returns the reference's own text counts as found but not as changed.
        if (replacement != reference) ++impl_->changed;
        output.append(text, position, start - position);
        output += replacement;
        // In "x$(App.Name)y" the reference starts at 1 with length 11, so position becomes 12, the
        // index of "y".
        position = start + length;
    }
    output.append(text, position, std::wstring::npos);
    text = std::move(output);
    return true;
}

bool CommonReplacements::Replace(std::wstring& text) { return Replace(text, Providers()); }

std::pair<std::size_t, std::size_t> CommonReplacements::GetStatistics() const {
    return {impl_->found, impl_->changed};
}

}  // namespace AnalyticsCore
