/*
 * Stands in where a script engine expects an event sender. The methods ignore their arguments,
 * keep no state and return true, so null pointers are fine, Initialize need not come first and no
 * script step fails over an event.
 */
#include "InstallCore/src/InstallEngine/DummyEventSender.h"

namespace InstallCore {

bool DummyEventSender::Initialize() {
    return true;
}

bool DummyEventSender::SendEvent(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                                 const wchar_t*, const wchar_t*, const wchar_t*) {
    return true;
}

bool DummyEventSender::ReservedEvent(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                                     const wchar_t*, const wchar_t*, const wchar_t*) {
    return true;
}

bool DummyEventSender::ReservedDimension(const wchar_t*, const wchar_t*) {
    return true;
}

bool DummyEventSender::SetCustomDimension(const wchar_t*, const wchar_t*) {
    return true;
}

}  // namespace InstallCore
