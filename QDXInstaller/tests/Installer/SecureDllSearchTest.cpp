#include "QDXInstaller/src/Installer/SecureDllSearch.h"

#include "platform/LibraryLoading.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SecureDllSearch, RanBeforeMain) {
    // The initialiser lives in a static library: this also proves the linker kept it.
    EXPECT_TRUE(Installer::IsSecureDllLoadingEnabled());
    EXPECT_TRUE(platform::IsSecureLibrarySearchEnabled());
}

TEST(SecureDllSearch, DropsTheLoaderVariablesAgain) {
    ::setenv("LD_LIBRARY_PATH", ".", 1);
    ::setenv("LD_PRELOAD", "libplanted.so", 1);
    ::setenv("LD_AUDIT", "libaudit.so", 1);
    EXPECT_TRUE(Installer::EnableSecureDllSearch());
    EXPECT_EQ(std::getenv("LD_LIBRARY_PATH"), nullptr);
    EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
    EXPECT_EQ(std::getenv("LD_AUDIT"), nullptr);
    EXPECT_TRUE(Installer::IsSecureDllLoadingEnabled());
}

}  // namespace
