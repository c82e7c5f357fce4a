#pragma once

#include "XmlUpdater/Engine/IEventSender.h"

namespace InstallCore {

// Script events (SEND_EVENT, SET_CD) go nowhere in the installer: every operation does nothing and succeeds.
class DummyEventSender : public XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender {
public:
    bool Initialize() override;
    bool SendEvent(const wchar_t* category, const wchar_t* action, const wchar_t* label, const wchar_t* r1,
                   const wchar_t* r2, const wchar_t* r3, const wchar_t* r4, const wchar_t* r5) override;
    bool ReservedEvent(const wchar_t* a, const wchar_t* b, const wchar_t* c, const wchar_t* d, const wchar_t* e,
                       const wchar_t* f, const wchar_t* g, const wchar_t* h) override;
    bool ReservedDimension(const wchar_t* a, const wchar_t* b) override;
    bool SetCustomDimension(const wchar_t* name, const wchar_t* value) override;
};

}  // namespace InstallCore
