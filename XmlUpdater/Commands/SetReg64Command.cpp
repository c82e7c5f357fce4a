/*
 * Passes the attributes on to ParseAndExecute with the 64-bit access constant, and that function's
 * result becomes the command's result.
 */
#include "XmlUpdater/Commands/SetReg64Command.h"

#include "XmlUpdater/Commands/RegistryWrite.h"

namespace XMLUpdater::v3 {

bool CSetReg64Command::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                               std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    return ParseAndExecute(kSetReg64Access, attributes, substitutor);
}

}  // namespace XMLUpdater::v3
