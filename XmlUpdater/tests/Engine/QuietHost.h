#pragma once

#include "XmlUpdater/Engine/IEventSender.h"
#include "XmlUpdater/Engine/IXmlUpdaterLogger.h"

#include <string>

// A host that swallows everything: an engine logger that drops every line and an event sender that accepts every
// event. For the fuzz target and the benchmark, where recording would only cost time.
namespace XMLUpdater::v3::testing {

class QuietLogger : public IXmlUpdaterLogger {
public:
    void Log(int, const std::wstring&, int, const std::wstring&) override {}
};

class SilentSender : public NTelemetry::NAdHoc::IEventSender {
public:
    bool Initialize() override { return true; }
    bool SendEvent(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                   const wchar_t*, const wchar_t*) override {
        return true;
    }
    bool ReservedEvent(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                       const wchar_t*, const wchar_t*, const wchar_t*) override {
        return true;
    }
    bool ReservedDimension(const wchar_t*, const wchar_t*) override { return true; }
    bool SetCustomDimension(const wchar_t*, const wchar_t*) override { return true; }
};

}  // namespace XMLUpdater::v3::testing
