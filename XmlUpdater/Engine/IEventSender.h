/*
 * Declares the interface a host implements to receive the engine's events; commands get it as a
 * shared pointer that may be empty, so they must test it before a call.
 */
#pragma once

namespace XMLUpdater::v3::NTelemetry::NAdHoc {

// The host's event reporter. Optional values are null pointers.
class IEventSender {
public:
    virtual bool Initialize() = 0;
    virtual bool SendEvent(const wchar_t* category, const wchar_t* action, const wchar_t* label, const wchar_t* r1,
                           const wchar_t* r2, const wchar_t* r3, const wchar_t* r4, const wchar_t* r5) = 0;
    virtual bool ReservedEvent(const wchar_t* a, const wchar_t* b, const wchar_t* c, const wchar_t* d,
                               const wchar_t* e, const wchar_t* f, const wchar_t* g, const wchar_t* h) = 0;
    virtual bool ReservedDimension(const wchar_t* a, const wchar_t* b) = 0;
    virtual bool SetCustomDimension(const wchar_t* name, const wchar_t* value) = 0;
    // Virtual, so that deleting through the interface runs the host's own destructor.
    virtual ~IEventSender() = default;
};

}  // namespace XMLUpdater::v3::NTelemetry::NAdHoc
