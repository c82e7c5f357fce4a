#pragma once

#include "AnalyticsCore/Macros/ShlObjAPI.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace AnalyticsCore {

// Expands "$(name)" references to the running program's path and parts of it and to known folders.
// One object belongs to one thread at a time; callers make a fresh one for each use.
class CommonReplacements {
public:
    using Provider = std::function<std::wstring()>;
    // Keyed by the whole reference text, "$(" and ")" included.
    using Providers = std::unordered_map<std::wstring, Provider>;

    struct _Impl {
        std::shared_ptr<ShlObjAPI> shell;
        std::size_t found = 0;
        std::size_t changed = 0;
    };

    // Null: the machine's own known folders.
    explicit CommonReplacements(std::shared_ptr<ShlObjAPI> shell = nullptr);
    virtual ~CommonReplacements();

    // Expands every reference in place; the extra providers are asked before the process-wide ones. A reference
    // nobody knows, or whose provider answers empty, stays as written. Always true.
    virtual bool Replace(std::wstring& text, const Providers& extra);
    virtual bool Replace(std::wstring& text);
    // (references found, references whose text changed) by the last Replace.
    virtual std::pair<std::size_t, std::size_t> GetStatistics() const;

private:
    std::shared_ptr<_Impl> impl_;
};

}  // namespace AnalyticsCore
