#include "core-tech-mini/Registry/CObfuscatedRegKey.h"

#include "core-tech-mini/Registry/CObfuscatedRegKeyImpl.h"

namespace CoreTech_mini {

CObfuscatedRegKey::CObfuscatedRegKey() : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>()) {}

}  // namespace CoreTech_mini
