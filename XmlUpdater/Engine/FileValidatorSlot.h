#pragma once

#include "XmlUpdater/Engine/IFileValidator.h"

#include <memory>

namespace XMLUpdater::v3 {

// The process-wide file validator of the hosts (empty: none installed). Replaced by each Initialize that passes
// one; read by the trust check of downloaded and started files.
void InstallFileValidator(std::shared_ptr<IFileValidator> validator) noexcept;
std::shared_ptr<IFileValidator> InstalledFileValidator() noexcept;

}  // namespace XMLUpdater::v3
