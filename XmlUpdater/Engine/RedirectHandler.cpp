/*
 * Hands the command's attributes to the engine's Redirect, whose result is the command's own; the
 * sender is ignored.
 */
#include "XmlUpdater/Engine/RedirectHandler.h"

#include "XmlUpdater/Engine/Updater.h"

namespace XMLUpdater::v3 {

bool CRedirectHandler::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                               std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    return updater_.Redirect(attributes, substitutor);
}

}  // namespace XMLUpdater::v3
