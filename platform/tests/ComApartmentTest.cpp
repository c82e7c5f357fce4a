/*
 * Checks which apartment a thread reports as it enters and leaves COM, and that the process-wide
 * security policy can be set a single time. The apartment checks use new threads, so no earlier
 * COM state of the test thread leaks in.
 */
#include "platform/com/ComSecurity.h"
#include "platform/native/ComApartment.h"

#include <gtest/gtest.h>

#include <thread>

namespace com_apartment_test {
namespace {

using namespace platform;

// Runs on a fresh thread: apartments belong to threads.
template <typename Body>
void OnFreshThread(Body body) {
    std::thread thread(body);
    // Joining here keeps a failed check inside the running test and lets the next body start after
    // this one has ended.
    thread.join();
}

TEST(ComApartment, ApartmentTypeFollowsTheThreadsEntries) {
    OnFreshThread([] {
        std::int32_t type = -1;
        std::int32_t qualifier = -1;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED_APARTMENT);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_DISABLE_OLE1DDE), S_OK);
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_MTA);
        EXPECT_EQ(qualifier, APTTYPEQUALIFIER_NONE);
        // A refused change of mode adds no entry, so the single CoUninitialize below is enough to
        // leave the apartment.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED_APARTMENT);
        EXPECT_EQ(CoGetApartmentType(nullptr, &qualifier), E_INVALIDARG);
    });
    OnFreshThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        std::int32_t type = -1;
        std::int32_t qualifier = -1;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_STA);
        CoUninitialize();
    });
}

TEST(ComSecurity, PolicyIsRecordedOnceAndLaterCallsAreTooLate) {
    const HRESULT first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // Another test of this program may have set it first; either way it is set now and stays.
    EXPECT_TRUE(first == S_OK || first == RPC_E_TOO_LATE);
    ASSERT_TRUE(RecordedComSecurity().has_value());
    EXPECT_EQ(CoInitializeSecurity(nullptr, 0, nullptr, nullptr, 2, 2, nullptr, 0, nullptr), RPC_E_TOO_LATE);
    // The rejected call asked for level 2, so the old value proves nothing was overwritten. Any
    // test that sets the policy earlier in this program must also use the impersonate level.
    EXPECT_EQ(RecordedComSecurity()->impersonationLevel, RPC_C_IMP_LEVEL_IMPERSONATE);
}

}  // namespace
}  // namespace com_apartment_test
