/*
 * Runs the shared registry write with full access and no WOW64 view flag, and returns that write's
 * result unchanged.
 */
#include "XmlUpdater/Commands/RegistryCommand.h"

#include "XmlUpdater/Commands/RegistryWrite.h"

namespace XMLUpdater::v3 {

bool CRegistryCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                               std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    return ParseAndExecute(kRegistryCommandAccess, attributes, substitutor);
}

}  // namespace XMLUpdater::v3
