#pragma once

#include <ostream>
#include <string>

namespace QdxDemo {

// Prints a registry key of the machine store with its values and, below it, its subkeys, one value a line:
//   [HKLM\Software\Corvane\QDX]
//   install_path (REG_SZ) = /opt/Corvane/QDX
// Strings are shown as text, numbers in decimal, other data as hexadecimal bytes.
class RegistryListing {
public:
    // `hive` is "HKLM" or "HKCU"; false when it names neither or the key cannot be opened.
    static bool Print(const std::wstring& hive, const std::wstring& keyPath, std::ostream& out);
};

}  // namespace QdxDemo
