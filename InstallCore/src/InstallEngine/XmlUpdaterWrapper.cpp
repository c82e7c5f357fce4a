#include "InstallCore/src/InstallEngine/XmlUpdaterWrapper.h"

namespace InstallCore {

XmlUpdaterWrapper::XmlUpdaterWrapper() = default;
XmlUpdaterWrapper::~XmlUpdaterWrapper() = default;

}  // namespace InstallCore
