#pragma once

#include <filesystem>
#include <string>

namespace presenter_test_support {

// A stub presenter library of the build: "0" to "6" (signed, returning that result), "unsigned", "foreign" (signed
// by another publisher), "noentry" (signed, without the presenter entry).
inline std::filesystem::path StubPresenter(const std::string& variant) {
    return std::filesystem::path(QDX_STUB_PRESENTER_DIR) / ("stub_presenter_" + variant + ".so");
}

}  // namespace presenter_test_support
