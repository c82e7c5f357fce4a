#pragma once

#include "XmlUpdater/Commands/RegistryCommand.h"

namespace XMLUpdater::v3 {

// SET_REGISTRY: the same command as REGISTRY under its older name.
class CSetRegistryCommand : public CRegistryCommand, public CCommandFactorySupport<CSetRegistryCommand> {
public:
    using CCommandFactorySupport<CSetRegistryCommand>::Create;
};

}  // namespace XMLUpdater::v3
