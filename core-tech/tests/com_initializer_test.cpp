/*
 * Checks a scope object that enters a COM apartment when it is built and leaves it when it is
 * destroyed. The bodies compare the result code the scope keeps with ComApartmentDepth(), read on
 * the same thread as scopes open and close. Together they pin one rule: a scope gives back the
 * entry it took, once, and on the thread that took it.
 */
#include "core_tech/com_initializer.h"

#include "core_tech/error_category.h"
#include "platform/native/ComApartment.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace {

using core_tech::v1::com_initializer;

// Each test runs on a fresh thread so the apartment state starts empty.
template <typename Body>
void on_fresh_thread(Body body) {
    std::thread thread(body);
    // Joining here keeps locals captured by reference alive for the body, and lets two calls in a
    // row run strictly one after the other.
    thread.join();
}

TEST(com_initializer, nested_scopes_balance) {
    on_fresh_thread([] {
        {
            com_initializer outer(platform::COINIT_APARTMENTTHREADED, true);
            EXPECT_EQ(outer.result(), platform::S_OK);
            {
                com_initializer inner(platform::COINIT_APARTMENTTHREADED, true);
                // S_FALSE is still a success: the thread was already in this mode, yet the entry
                // counts and needs its own exit, so the depth goes 2, 1, 0.
                EXPECT_EQ(inner.result(), platform::S_FALSE);
                EXPECT_EQ(platform::ComApartmentDepth(), 2u);
            }
            EXPECT_EQ(platform::ComApartmentDepth(), 1u);
        }
        EXPECT_EQ(platform::ComApartmentDepth(), 0u);
    });
}

TEST(com_initializer, changed_mode_is_borrowed_or_refused) {
    on_fresh_thread([] {
        com_initializer sta(platform::COINIT_APARTMENTTHREADED, true);
        {
            // Without the apartment-threaded bit this flag asks for the multithreaded apartment,
            // which clashes with the outer scope. The second argument chooses between tolerating
            // that and throwing.
            com_initializer borrowed(platform::COINIT_DISABLE_OLE1DDE, true);
            EXPECT_EQ(borrowed.result(), platform::RPC_E_CHANGED_MODE);
        }
        EXPECT_EQ(platform::ComApartmentDepth(), 1u);  // the borrowed scope left nothing behind
        try {
            com_initializer refused(platform::COINIT_DISABLE_OLE1DDE, false);
            ADD_FAILURE() << "a changed mode was accepted";
        } catch (const std::system_error& error) {
            // 0x80010106 is the numeric value of RPC_E_CHANGED_MODE.
            EXPECT_EQ(error.code(), core_tech::v1::make_win32_error(0x80010106u));
            EXPECT_NE(std::string(error.what()).find("failed to initialize COM"), std::string::npos);
        }
        EXPECT_EQ(platform::ComApartmentDepth(), 1u);
    });
}

TEST(com_initializer, scope_ended_on_another_thread_leaves_com_alone) {
    // The optional lets the scope outlive the thread that built it.
    std::optional<com_initializer> scope;
    on_fresh_thread([&] { scope.emplace(platform::COINIT_DISABLE_OLE1DDE, false); });
    on_fresh_thread([&] {
        com_initializer own(platform::COINIT_DISABLE_OLE1DDE, false);
        scope.reset();  // made on the first thread: must not take this thread's entry
        EXPECT_EQ(platform::ComApartmentDepth(), 1u);
    });
}

TEST(com_initializer, moved_scope_pays_once) {
    on_fresh_thread([] {
        {
            com_initializer first(platform::COINIT_APARTMENTTHREADED, false);
            // Both objects are destroyed at the end of the block, so the emptied one must not
            // leave the apartment as well.
            com_initializer second(std::move(first));
            EXPECT_EQ(platform::ComApartmentDepth(), 1u);
        }
        EXPECT_EQ(platform::ComApartmentDepth(), 0u);
    });
}

}  // namespace
