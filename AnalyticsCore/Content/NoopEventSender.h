#pragma once

#include "XmlUpdater/Engine/IEventSender.h"

namespace Orlix::Analytics {

// Content-update scripts report no events: every operation succeeds and does nothing.
class NoopEventSender final : public XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender {
public:
    bool Initialize() override { return true; }
    bool SendEvent(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                   const wchar_t*, const wchar_t*) override {
        return true;
    }
    bool ReservedEvent(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                       const wchar_t*, const wchar_t*) override {
        return true;
    }
    bool ReservedDimension(const wchar_t*, const wchar_t*) override { return true; }
    bool SetCustomDimension(const wchar_t*, const wchar_t*) override { return true; }
};

}  // namespace Orlix::Analytics
