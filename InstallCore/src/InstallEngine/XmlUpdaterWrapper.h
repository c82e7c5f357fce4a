#pragma once

#include "XmlUpdater/Engine/Updater.h"

namespace InstallCore {

// The script engine as the install engine owns it through a shared pointer.
class XmlUpdaterWrapper : public XMLUpdater::v3::CUpdater {
public:
    XmlUpdaterWrapper();
    ~XmlUpdaterWrapper() override;
};

}  // namespace InstallCore
