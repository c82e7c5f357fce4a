/*
 * Forwards dimensions to the analytics event and silently drops any with an empty name.
 */
#include "QDXInstaller/src/Common/AnalyticsEventAdapter.h"

namespace Installer {

void AnalyticsEventAdapter::SetDimension(const std::wstring& name, const std::wstring& value) {
    if (name.empty()) return;
    event_.SetDimension(name, value);
}

}  // namespace Installer
