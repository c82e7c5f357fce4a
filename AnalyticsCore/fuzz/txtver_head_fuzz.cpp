// Feeds arbitrary bytes to the TXTVER head scan, the way a file's first bytes reach it. A version found must be a
// blank-free piece of the head.
#include "AnalyticsCore/Content/TxtVerSubstitution.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Orlix::Analytics::CTxtVerSubstitution;
    const std::string head(reinterpret_cast<const char*>(data),
                           size < CTxtVerSubstitution::kHeadSize ? size : CTxtVerSubstitution::kHeadSize);
    const std::wstring version = CTxtVerSubstitution::VersionFromHead(head);
    if (version == L"!UNKNOWN") return 0;
    if (version.find(L' ') != std::wstring::npos || version.size() > head.size()) std::abort();
    return 0;
}
