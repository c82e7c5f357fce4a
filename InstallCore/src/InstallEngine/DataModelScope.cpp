/*
 * Fills InternalCommandFactory's data model for the life of a scope. The destructor sets null
 * rather than the previous model, so scopes must not be nested.
 */
#include "InstallCore/src/InstallEngine/DataModelScope.h"

#include "InstallCore/src/InstallEngine/InternalCommandFactory.h"

namespace InstallCore {

DataModelScope::DataModelScope(std::shared_ptr<InstallEngineNotify> notify) {
    auto model = std::make_shared<InternalCommandFactory::DataModel>();
    model->notify = std::move(notify);
    InternalCommandFactory::SetDataModel(std::move(model));
}

DataModelScope::~DataModelScope() {
    InternalCommandFactory::SetDataModel(nullptr);
}

}  // namespace InstallCore
