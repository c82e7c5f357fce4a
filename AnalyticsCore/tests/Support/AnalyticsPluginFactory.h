#pragma once

#include "AnalyticsCore/Plugins/CAnalyticsLoggingPlugin.h"
#include "AnalyticsCore/Plugins/CDPXPlugin.h"
#include "AnalyticsCore/Plugins/CInProcAPIPlugin.h"
#include "AnalyticsCore/Plugins/CRESTfulPlugin.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"

namespace AnalyticsCore::testing {

// The analytics plug-ins under the names scripts create them by, for tests (the engine registers its own).
inline void RegisterAnalyticsPlugins(Corvane::Script::CPluginFactory& factory) {
    factory.RegisterLocal<Orlix::Analytics::CInProcAPIPlugin>(L"inprocAPI");
    factory.RegisterLocal<Orlix::Analytics::CRESTfulPlugin>(L"RESTclient");
    factory.RegisterLocal<Orlix::Analytics::CDPXPlugin>(L"xmlUpdate");
    factory.RegisterLocal<Orlix::Analytics::CAnalyticsLoggingPlugin>(L"analyticsLogger");
}

}  // namespace AnalyticsCore::testing
