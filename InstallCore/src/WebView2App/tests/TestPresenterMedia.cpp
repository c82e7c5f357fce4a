/*
 * Builds an installer media folder from the build's output, then swaps in the test presenters.
 */
#include "InstallCore/src/WebView2App/tests/TestPresenterMedia.h"

#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace presenter_test_support {

namespace {

std::filesystem::path BinFolder() {
    // Without the variable the path is empty, and listing it below throws instead of laying half a
    // folder.
    const char* folder = std::getenv("QDX_BIN_DIR");
    return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

}  // namespace

void LayMediaWithTestPresenters(const std::filesystem::path& media) {
    namespace fs = std::filesystem;
    fs::create_directories(media);
    for (const auto& entry : fs::directory_iterator(BinFolder())) {
        const bool unused = entry.path().extension() == ".debug" || entry.path().filename() == "QDXSetup";
        if (entry.is_regular_file() && !unused) fs::copy_file(entry.path(), media / entry.path().filename());
    }
    fs::copy(BinFolder() / "Product", media / "Product", fs::copy_options::recursive);
    for (const fs::path& library : PathList(QDX_PRESENTER_TEST_VARIANTS)) {
        // A variant must replace a file already copied under the same name. The assertion leaves
        // only this function, so the caller goes on running after a failure.
        ASSERT_TRUE(fs::exists(media / library.filename())) << "no shipped presenter " << library.filename();
        // The shipped presenter is already there, and a plain copy_file reports an error for an
        // existing target.
        fs::copy_file(library, media / library.filename(), fs::copy_options::overwrite_existing);
    }
}

}  // namespace presenter_test_support
