#include "AnalyticsCore/Engine/EmbeddedBootstrap.h"

#include "AnalyticsCore/BootstrapScript.h"  // generated: the signed bootstrap text
#include "platform/text/TextEncoding.h"

namespace Orlix::Analytics {

std::wstring EmbeddedBootstrapScript() { return platform::Utf8ToWide(generated::kBootstrapScript); }

}  // namespace Orlix::Analytics
