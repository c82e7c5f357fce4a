/*
 * Checks that the secure library search is already on when a test body starts, without any call
 * from the test, and that enabling it again removes loader variables set since then.
 */
#include "QDXInstaller/src/Installer/SecureDllSearch.h"
#include "platform/process/EnvironmentVariables.h"

#include "platform/loading/LibraryLoading.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(SecureDllSearch, RanBeforeMain) {
    // The initialiser lives in a static library: this also proves the linker kept it.
    EXPECT_TRUE(Installer::IsSecureDllLoadingEnabled());
    EXPECT_TRUE(platform::IsSecureLibrarySearchEnabled());
}

TEST(SecureDllSearch, DropsTheLoaderVariablesAgain) {
    // Set in this process after start-up, so only the explicit call below can be what removes
    // them.
    platform::WriteEnvironmentVariable("LD_LIBRARY_PATH", std::string("."));
    platform::WriteEnvironmentVariable("LD_PRELOAD", std::string("libplanted.so"));
    platform::WriteEnvironmentVariable("LD_AUDIT", std::string("libaudit.so"));
    // A repeated call must succeed too, not just the first one.
    EXPECT_TRUE(Installer::EnableSecureDllSearch());
    EXPECT_EQ(platform::ReadEnvironmentVariable("LD_LIBRARY_PATH"), std::nullopt);
    EXPECT_EQ(platform::ReadEnvironmentVariable("LD_PRELOAD"), std::nullopt);
    EXPECT_EQ(platform::ReadEnvironmentVariable("LD_AUDIT"), std::nullopt);
    EXPECT_TRUE(Installer::IsSecureDllLoadingEnabled());
}

}  // namespace
