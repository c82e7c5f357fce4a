/*
 * Checks what a provider registered with EventRegister is told when trace sessions enable it,
 * change its level, disable it or stop. Listener registers itself as the callback's context and
 * collects the notices under a mutex, and the tests wait for a number of notices before they
 * compare the order and content. Waiting between steps matters where the order is checked, because
 * it settles one notice before the next is caused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "TraceTestSupport.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceEventRegistration.h"

namespace platform::trace {
namespace {

using testing::kBoundMs;
using testing::MakeGuid;
using testing::ScopedSession;

const GUID kWatched = MakeGuid(0x11570E01);
const GUID kOther = MakeGuid(0x11570E02);

// Remembers every per-session notice of one listening registration.
class Listener {
public:
    struct Notice {
        std::uint32_t code;
        std::uint8_t level;
        std::uint64_t any;
        std::uint64_t all;
    };

    // Registration happens in the body, after all members are constructed, because the callback
    // can run before EventRegister returns and then already uses the mutex and the list.
    explicit Listener(const GUID& provider) { result_ = EventRegister(&provider, &Callback, this, &handle_); }
    ~Listener() {
        // Unregistering here, while the members still exist, ends the use of this object as
        // callback context. A handle of 0 means that nothing was registered.
        if (handle_ != 0) EventUnregister(handle_);
    }
    // The registration holds the address of this object, so a copy would share a handle whose
    // notices go to the original.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    DWORD Result() const { return result_; }
    REGHANDLE Handle() const { return handle_; }
    // Returns a copy made under the lock, so that a test can look through it while further notices
    // arrive.
    std::vector<Notice> Notices() const {
        std::scoped_lock lock(mutex_);
        return notices_;
    }
    bool WaitForNotices(std::size_t count) const {
        std::unique_lock lock(mutex_);
        // The condition looks at the total so far, so notices that came before the call count too.
        // After kBoundMs it gives up and returns false.
        return changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return notices_.size() >= count; });
    }

private:
    static void Callback(const GUID* source, std::uint32_t isEnabled, std::uint8_t level, std::uint64_t any,
                         std::uint64_t all, EVENT_FILTER_DESCRIPTOR* filter, void* context) {
        // Per-session notices are expected to carry neither a source GUID nor a filter.
        EXPECT_EQ(source, nullptr);
        EXPECT_EQ(filter, nullptr);
        auto* self = static_cast<Listener*>(context);
        std::scoped_lock lock(self->mutex_);
        self->notices_.push_back({isEnabled, level, any, all});
        self->changed_.notify_all();
    }

    REGHANDLE handle_ = 0;
    DWORD result_ = ERROR_INVALID_PARAMETER;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Notice> notices_;
};

TEST(TraceEventRegistration, EachSessionEnablingAndDisablingIsToldSeparately) {
    ::platform::testing::TestMachineRoot root;
    Listener listener(kWatched);
    ASSERT_EQ(listener.Result(), ERROR_SUCCESS);
    EXPECT_NE(listener.Handle(), 0u);
    ScopedSession first(L"first", root.Path() / "first.etl");
    ScopedSession second(L"second", root.Path() / "second.etl");
    ASSERT_EQ(first.Result(), ERROR_SUCCESS);
    ASSERT_EQ(second.Result(), ERROR_SUCCESS);
    EXPECT_TRUE(listener.Notices().empty());

    // The top byte is set as well, so a mask cut to 32 bits would fail the comparison below.
    first.Enable(kWatched, 3, 0xFF00000000000001ull);
    second.Enable(kWatched, 5, 0x2);
    second.Enable(kOther, 5, 0x2);  // another GUID: not ours
    ASSERT_TRUE(listener.WaitForNotices(2));
    // Stopping one of two enabling sessions is a disable notice of its own (the other still enables).
    ASSERT_EQ(StopTraceSession(L"first"), ERROR_SUCCESS);
    ASSERT_TRUE(listener.WaitForNotices(3));
    // The disable notice has been waited for, so this one must be the fourth.
    second.Enable(kWatched, 6, 0x2);  // a changed level is told again
    ASSERT_TRUE(listener.WaitForNotices(4));

    const auto notices = listener.Notices();
    // Exactly four: the enabling of kOther must not have added one.
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0].code, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(notices[0].level, 3u);
    EXPECT_EQ(notices[0].any, 0xFF00000000000001ull);  // all 64 bits
    EXPECT_EQ(notices[1].code, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(notices[1].level, 5u);
    EXPECT_EQ(notices[2].code, EVENT_CONTROL_CODE_DISABLE_PROVIDER);
    // A disable notice carries level 0, not the level that the stopped session had asked for.
    EXPECT_EQ(notices[2].level, 0u);
    EXPECT_EQ(notices[3].code, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(notices[3].level, 6u);
}

TEST(TraceEventRegistration, RegistrationHearsOfEnablingSessionsBeforeItReturns) {
    ::platform::testing::TestMachineRoot root;
    ScopedSession session(L"early", root.Path() / "early.etl");
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kWatched, 4, 0x10);
    Listener listener(kWatched);
    ASSERT_EQ(listener.Result(), ERROR_SUCCESS);
    // There is no wait here on purpose: the notice must already be in the list when the
    // constructor returns, because the session enabled the provider before it registered.
    const auto notices = listener.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].code, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(notices[0].level, 4u);
    EXPECT_EQ(notices[0].any, 0x10u);
}

TEST(TraceEventRegistration, RestartedSessionReadsAsDisableThenEnable) {
    ::platform::testing::TestMachineRoot root;
    Listener listener(kWatched);
    {
        // The inner scope ends the first session before the second one takes the same name;
        // otherwise its start would meet a name in use.
        ScopedSession session(L"restart", root.Path() / "a.etl");
        ASSERT_EQ(session.Result(), ERROR_SUCCESS);
        session.Enable(kWatched);
    }
    ScopedSession again(L"restart", root.Path() / "b.etl");
    ASSERT_EQ(again.Result(), ERROR_SUCCESS);
    again.Enable(kWatched);
    // The assertion also guards the indexing below, which needs three entries.
    ASSERT_TRUE(listener.WaitForNotices(3));
    const auto notices = listener.Notices();
    EXPECT_EQ(notices[0].code, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
    EXPECT_EQ(notices[1].code, EVENT_CONTROL_CODE_DISABLE_PROVIDER);
    EXPECT_EQ(notices[2].code, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
}

TEST(TraceEventRegistration, BadArgumentsAndUnknownHandlesAreRefused) {
    REGHANDLE handle = 0;
    EXPECT_EQ(EventRegister(nullptr, nullptr, nullptr, &handle), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EventRegister(&kWatched, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EventUnregister(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(EventUnregister(0x1234), ERROR_INVALID_HANDLE);
    // A registration without a callback is valid; only the provider and the place for the handle
    // are required.
    ASSERT_EQ(EventRegister(&kWatched, nullptr, nullptr, &handle), ERROR_SUCCESS);
    EXPECT_EQ(EventUnregister(handle), ERROR_SUCCESS);
    // A handle is good for one unregistration, so the second is refused like an unknown one.
    EXPECT_EQ(EventUnregister(handle), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform::trace
