#pragma once

#include "cv-av-sig-lib/trust/content.h"
#include "cv-av-sig-lib/trust/result_cache.h"
#include "cv-av-sig-lib/trust/signature_evaluation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace ctp::trust {

// The process-wide signer content: starts as the built-in table and only ever moves to higher versions. Newer
// content comes from maker-signed "cv-av-trust.cab" files beside a checked file, in the module and host folders
// and in the newest version folder under the content root; folder refreshes run at most once a second.
// <ProgramData>/Corvane/QDX/content/av-trust of this machine.
std::wstring default_content_root();

class content_state {
public:
    using clock = std::function<std::uint64_t()>;  // 100-ns units of a monotonic clock

    struct folders {
        std::wstring module;        // the folder of the trust library
        std::wstring host;          // the folder of the program
        std::wstring content_root;  // <ProgramData>/Corvane/QDX/content/av-trust
    };

    content_state(folders places, result_cache& cache, clock now = {},
                  signature_reader reader = system_signature_reader());

    // The content to classify `file` with, starting from `c`.
    std::shared_ptr<const content> get_content(std::wstring_view file, const std::shared_ptr<const content>& c);
    // Newer content from a cabinet beside the checked file becomes current at once; otherwise a refresh.
    std::shared_ptr<const content> content_from_file_folder(std::wstring_view cab,
                                                            const std::shared_ptr<const content>& c);
    // The folder search, at most once a second; in between `c` comes back unchanged.
    std::shared_ptr<const content> refresh_content(const std::shared_ptr<const content>& c);
    // Replaces `best` by the content of the folder's cabinet when that is signed by the maker and newer.
    void try_folder_cab(std::wstring_view folder, std::shared_ptr<const content>& best);
    // `candidate` when it is newer than the current content (it then becomes current and the result cache is
    // cleared), else the current content.
    std::shared_ptr<const content> publish_content(std::shared_ptr<const content> candidate);
    // The higher-versioned of `c` and the current content.
    std::shared_ptr<const content> newest_content(const std::shared_ptr<const content>& c) const;

    std::shared_ptr<const content> current() const;

private:
    folders places_;
    result_cache& cache_;
    clock now_;
    signature_reader reader_;

    mutable std::shared_mutex content_lock_;
    std::shared_ptr<const content> current_;

    std::mutex refresh_lock_;
    std::uint64_t last_refresh_ = 0;
    bool refreshed_ = false;
};

}  // namespace ctp::trust
