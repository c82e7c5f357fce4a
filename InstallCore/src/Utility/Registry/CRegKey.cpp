#include "InstallCore/src/Utility/Registry/CRegKey.h"

namespace InstallCore {

CRegKey::LSTATUS CRegKey::Close() {
    return Impl()->Close();
}

}  // namespace InstallCore
