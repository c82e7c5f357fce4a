/*
 * Checks that the last error and the last NT status are kept per thread, by reading and then
 * overwriting both on a second thread while the first holds other values.
 */
#include "platform/core/LastError.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

TEST(LastError, ValuesArePerThread) {
    SetLastError(5);
    SetLastNtStatus(static_cast<NTSTATUS>(0xC0000034u));
    // Starting at 1 lets a later 0 prove that the thread really stored what it read.
    DWORD otherError = 1;
    NTSTATUS otherStatus = 1;
    std::thread other([&] {
        otherError = GetLastError();
        otherStatus = GetLastNtStatus();
        SetLastError(87);
        SetLastNtStatus(-1);
    });
    other.join();
    EXPECT_EQ(otherError, 0u) << "a new thread starts at 0";
    EXPECT_EQ(otherStatus, 0);
    EXPECT_EQ(GetLastError(), 5u) << "another thread's value does not leak in";
    EXPECT_EQ(GetLastNtStatus(), static_cast<NTSTATUS>(0xC0000034u));
    SetLastError(0);
    SetLastNtStatus(0);
}

}  // namespace
}  // namespace platform
