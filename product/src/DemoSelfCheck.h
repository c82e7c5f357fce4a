#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace QdxDemo {

// The demo product's own check after installation: the program runs from the folder the registry names, the
// registered version is the program's own, and the files installed beside it are in place.
class DemoSelfCheck {
public:
    // `programFolder` is the folder of the running program (<install path>/bin).
    DemoSelfCheck(std::filesystem::path programFolder, std::wstring programVersion);

    // True when every check passed; each failure adds one line to Problems().
    bool Run();
    const std::vector<std::string>& Problems() const { return problems_; }

    // Files below the install path that the product needs, relative to it.
    static const std::vector<std::filesystem::path>& RequiredFiles();

private:
    std::filesystem::path programFolder_;
    std::wstring programVersion_;
    std::vector<std::string> problems_;
};

}  // namespace QdxDemo
