/*
 * Checks the named mutex that keeps a second installer from running. Acquiring gives an optional
 * that is empty when another handle to the name is open, whether or not that handle owns the
 * mutex. Each test uses a fresh machine root.
 */
#include "QDXInstaller/src/Installer/SingleInstance.h"

#include "InstallCore/src/Utility/Crypto/AES256Crypto.h"
#include "InstallCore/src/Utility/Crypto/MutexPassPhrases.h"
#include "platform/mutex/NamedMutex.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

namespace Installer {
namespace {

TEST(SingleInstanceTest, SecondAcquireWhileTheFirstIsHeldIsRefused) {
    platform::testing::TestMachineRoot root;
    // Declared after the root, so the mutex is released before the root goes away.
    std::optional<platform::NamedMutex> first = AcquireSingleInstanceMutex();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->IsValid());
    EXPECT_FALSE(AcquireSingleInstanceMutex().has_value());

    // Once the owner closes its handle the name is free again.
    first.reset();
    EXPECT_TRUE(AcquireSingleInstanceMutex().has_value());
}

TEST(SingleInstanceTest, AnOpenHandleThatOwnsNothingStillCountsAsAnotherInstaller) {
    platform::testing::TestMachineRoot root;
    // `false` asks for no initial ownership, so the refusal below comes from the mutex existing,
    // not from its being held.
    platform::NamedMutex other = platform::NamedMutex::Create(SingleInstanceMutexName(), false);
    ASSERT_TRUE(other.IsValid());
    EXPECT_FALSE(AcquireSingleInstanceMutex().has_value());
    other.Close();
    EXPECT_TRUE(AcquireSingleInstanceMutex().has_value());
}

TEST(SingleInstanceTest, MissingMachineGuidNamesTheMutexFromTheEncipheredFallback) {
    platform::testing::TestMachineRoot root;  // a fresh machine has no "MachineGuid"
    std::wstring expected = kFallbackMachineGuid;
    // Encrypts in place: `expected` goes in as the fallback text and comes out as the mutex name.
    ASSERT_TRUE(InstallCore::AES256Crypto::Encrypt(expected, InstallCore::kDefaultMutexKeyPassPhrase,
                                                   InstallCore::kDefaultMutexIVPassPhrase));
    const std::wstring name = SingleInstanceMutexName();
    EXPECT_EQ(name, expected);
    EXPECT_NE(name, std::wstring(kFallbackMachineGuid));
    // The enciphered text may be longer than its input, yet must still fit the limit, which is
    // itself allowed.
    EXPECT_LE(name.size(), kMaxMutexNameLength);
    EXPECT_TRUE(AcquireSingleInstanceMutex().has_value());
}

}  // namespace
}  // namespace Installer
