#include "Wow64Redirection.h"

namespace platform::registry {

std::optional<std::vector<KeyName>> RedirectTo32BitView(const std::vector<KeyName>& machinePath) {
    static const KeyName kSoftware = MakeKeyNameFromUtf8("SOFTWARE");
    static const KeyName kWow64Node = MakeKeyNameFromUtf8("WOW6432Node");
    if (machinePath.empty() || machinePath[0].folded != kSoftware.folded) return std::nullopt;
    if (machinePath.size() > 1 && machinePath[1].folded == kWow64Node.folded) return std::nullopt;
    std::vector<KeyName> redirected;
    redirected.reserve(machinePath.size() + 1);
    redirected.push_back(machinePath[0]);
    redirected.push_back(kWow64Node);
    redirected.insert(redirected.end(), machinePath.begin() + 1, machinePath.end());
    return redirected;
}

}  // namespace platform::registry
