#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"

#include <memory>

namespace InstallCore {

// Makes a fresh holder with `notify` current for one install call and empties it again on every way out.
class DataModelScope {
public:
    explicit DataModelScope(std::shared_ptr<InstallEngineNotify> notify);
    ~DataModelScope();
    DataModelScope(const DataModelScope&) = delete;
    DataModelScope& operator=(const DataModelScope&) = delete;
};

}  // namespace InstallCore
