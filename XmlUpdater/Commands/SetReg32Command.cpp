/*
 * Passes the attributes on to ParseAndExecute with the 32-bit access constant, and that function's
 * result becomes the command's result.
 */
#include "XmlUpdater/Commands/SetReg32Command.h"

#include "XmlUpdater/Commands/RegistryWrite.h"

namespace XMLUpdater::v3 {

bool CSetReg32Command::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                               std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    return ParseAndExecute(kSetReg32Access, attributes, substitutor);
}

}  // namespace XMLUpdater::v3
