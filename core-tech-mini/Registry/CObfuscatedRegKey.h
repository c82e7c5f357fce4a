#pragma once

#include "core-tech-mini/Registry/CRegKey.h"

namespace CoreTech_mini {

// A key whose values are all kept scrambled.
class CObfuscatedRegKey : public CRegKey {
public:
    CObfuscatedRegKey();
};

}  // namespace CoreTech_mini
