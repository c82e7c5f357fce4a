/*
 * Tests window classes, message-only windows, posted messages, timers and message waits.
 * TestWindow registers a class under a fresh name and creates one window of it; RecordingProc
 * notes what reaches that window through the thread-local tlsSeen, and Pump drains the queue and
 * returns what was dispatched. The timer tests put a manual clock in place before the window and
 * move time by hand, so due times can be checked to the millisecond.
 */
#include "platform/messages/WindowMessages.h"

#include "platform/core/LastError.h"
#include "platform/core/UniqueFd.h"
#include "platform/messages/MessageClock.h"
#include "platform/native/Wait.h"
#include "platform/testing/ManualMessageClock.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace window_messages_test {
namespace {

using namespace platform;

struct Seen {
    UINT message;
    WPARAM wParam;
};
// A window procedure is a plain function, so this pointer leads it to the current TestWindow's
// list. There is one per thread: a second TestWindow on the same thread would take the recording
// over, and its destructor would end it for both.
thread_local std::vector<Seen>* tlsSeen = nullptr;

LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (tlsSeen != nullptr) tlsSeen->push_back(Seen{message, wParam});
    // Passing the message on matters for creation: the default answer to WM_NCCREATE lets it go
    // ahead, while a 0 refuses it.
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT RefusingProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_NCCREATE ? 0 : 0; }

// The counter keeps names distinct within the process, since registering a taken name fails. It
// has no lock, so names are drawn on the test's main thread, also for the class that another
// thread registers.
std::wstring UniqueClassName() {
    static int counter = 0;
    return L"WindowMessagesTest_" + std::to_wstring(counter++);
}

// A class and one message-only window of it on the calling thread, with the messages its procedure saw.
class TestWindow {
public:
    explicit TestWindow(WNDPROC procedure = RecordingProc) : name_(UniqueClassName()) {
        // Set before CreateWindowExW, which sends WM_NCCREATE and WM_CREATE before it returns;
        // later, both would go unrecorded.
        tlsSeen = &seen_;
        WNDCLASSEXW windowClass{};
        windowClass.lpfnWndProc = procedure;
        windowClass.lpszClassName = name_.c_str();
        atom_ = RegisterClassExW(&windowClass);
        // Stays null when the procedure refuses the creation, so Get can return null.
        window_ = CreateWindowExW(0, MAKEINTATOM(atom_), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                  nullptr);
    }
    ~TestWindow() {
        // A test may have destroyed the window already. The window has to go before its class,
        // because a class with windows cannot be unregistered.
        if (IsWindow(window_)) DestroyWindow(window_);
        UnregisterClassW(name_.c_str(), nullptr);
        // Cleared last, as DestroyWindow still sends messages that are recorded into seen_, and
        // cleared at all so that no pointer to the dead member remains.
        tlsSeen = nullptr;
    }
    HWND Get() const { return window_; }
    ATOM Atom() const { return atom_; }
    const std::wstring& Name() const { return name_; }
    std::vector<Seen>& SeenMessages() { return seen_; }

    // Dispatches everything due now; the messages (and timer ids) in dispatch order.
    std::vector<Seen> Pump() {
        // Drops earlier records, the creation messages among them, which is why many tests pump
        // once before they start. The null window and the 0, 0 range leave the peek below
        // unfiltered.
        seen_.clear();
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        return seen_;
    }

private:
    std::wstring name_;
    ATOM atom_ = 0;
    HWND window_ = nullptr;
    std::vector<Seen> seen_;
};

UniqueFd Event(bool signalled) { return UniqueFd(::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)); }

std::vector<WPARAM> Timers(const std::vector<Seen>& seen) {
    std::vector<WPARAM> ids;
    for (const Seen& s : seen) {
        // WM_TIMER carries the timer's id in wParam.
        if (s.message == WM_TIMER) ids.push_back(s.wParam);
    }
    return ids;
}

TEST(WindowClasses, NamesAreUniqueAndStayWhileWindowsExist) {
    TestWindow window;
    ASSERT_NE(window.Atom(), 0);
    ASSERT_NE(window.Get(), nullptr);

    WNDCLASSEXW again{};
    again.lpfnWndProc = RecordingProc;
    again.lpszClassName = window.Name().c_str();
    EXPECT_EQ(RegisterClassExW(&again), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    EXPECT_FALSE(UnregisterClassW(window.Name().c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    // Once the window is gone the class can be unregistered by atom; the name then fails too,
    // since both lead to the same class.
    ASSERT_TRUE(DestroyWindow(window.Get()));
    EXPECT_TRUE(UnregisterClassW(MAKEINTATOM(window.Atom()), nullptr));
    EXPECT_FALSE(UnregisterClassW(window.Name().c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

TEST(MessageWindows, CreationAndDestructionReachTheProcedure) {
    TestWindow window;
    ASSERT_EQ(window.SeenMessages().size(), 2u);
    EXPECT_EQ(window.SeenMessages()[0].message, WM_NCCREATE);
    EXPECT_EQ(window.SeenMessages()[1].message, WM_CREATE);

    int object = 0;
    // SetWindowLongPtrW returns the previous value, which is 0 for a new window.
    EXPECT_EQ(SetWindowLongPtrW(window.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&object)), 0);
    EXPECT_EQ(GetWindowLongPtrW(window.Get(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&object));

    window.SeenMessages().clear();
    // Posted but not pumped before the destruction, so WM_USER must not show among the two
    // recorded messages.
    ASSERT_TRUE(PostMessageW(window.Get(), WM_USER, 1, 0));
    ASSERT_TRUE(DestroyWindow(window.Get()));
    ASSERT_EQ(window.SeenMessages().size(), 2u);
    EXPECT_EQ(window.SeenMessages()[0].message, WM_DESTROY);
    EXPECT_EQ(window.SeenMessages()[1].message, WM_NCDESTROY);
    // The message posted before the destruction went with the window; the stale handle reaches nothing.
    EXPECT_TRUE(window.Pump().empty());
    EXPECT_FALSE(IsWindow(window.Get()));
    EXPECT_FALSE(PostMessageW(window.Get(), WM_USER, 2, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(MessageWindows, ARefusedCreationLeavesNoWindow) {
    TestWindow window(RefusingProc);
    EXPECT_EQ(window.Get(), nullptr);
    // Success shows that the refused window is not counted against its class; otherwise this would
    // fail with ERROR_CLASS_HAS_WINDOWS.
    EXPECT_TRUE(UnregisterClassW(window.Name().c_str(), nullptr));
}

TEST(MessageWindows, OnlyTheOwnerThreadSetsTimersOrDestroys) {
    TestWindow window;
    // Both flags start true, so the false values checked later must come from the calls.
    bool timerSet = true;
    bool destroyed = true;
    DWORD error = 0;
    std::thread other([&] {
        timerSet = SetTimer(window.Get(), 1, 100, nullptr) != 0;
        destroyed = DestroyWindow(window.Get());
        // Read on the thread whose call failed, because Win32 keeps the last error per thread. The
        // value is the one left by DestroyWindow.
        error = GetLastError();
    });
    other.join();
    EXPECT_FALSE(timerSet);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(IsWindow(window.Get()));
}

TEST(MessageWindows, AThreadsWindowsEndWithIt) {
    HWND window = nullptr;
    const std::wstring name = UniqueClassName();
    std::thread owner([&] {
        WNDCLASSEXW windowClass{};
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.lpszClassName = name.c_str();
        const ATOM atom = RegisterClassExW(&windowClass);
        window = CreateWindowExW(0, MAKEINTATOM(atom), nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                 nullptr);
    });
    // The owner ends without calling DestroyWindow, so its exit alone must invalidate the handle
    // and free the class for unregistering from this thread.
    owner.join();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(UnregisterClassW(name.c_str(), nullptr));
}

TEST(PostedMessages, ArriveInPostingOrderAndPeekingWithoutRemovalKeepsThem) {
    TestWindow window;
    window.SeenMessages().clear();
    for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageW(window.Get(), WM_USER, i, 0));
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(message.wParam, 1u);
    // The same first message is seen again, now through a range holding only WM_USER. The WM_TIMER
    // range after it matches nothing and, despite PM_REMOVE, takes nothing, so the pump still
    // finds all three.
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
    EXPECT_EQ(message.wParam, 1u);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    const auto seen = window.Pump();
    ASSERT_EQ(seen.size(), 3u);
    for (WPARAM i = 0; i < 3; ++i) EXPECT_EQ(seen[i].wParam, i + 1);
}

TEST(PostedMessages, APostFromAnotherThreadWakesTheWait) {
    TestWindow window;
    window.Pump();
    std::thread poster([&] { PostMessageW(window.Get(), WM_USER, 7, 0); });
    // The post may land before or during the wait, and either must end it. The queue's result is
    // WAIT_OBJECT_0 plus the handle count, here 0.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    poster.join();
    const auto seen = window.Pump();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].wParam, 7u);
}

TEST(MessageWait, DescriptorsComeBeforeTheQueueAndFailuresAreReported) {
    TestWindow window;
    window.Pump();
    UniqueFd quiet = Event(false);
    UniqueFd ready = Event(true);
    const int handles[] = {quiet.Get(), ready.Get()};
    ASSERT_TRUE(PostMessageW(window.Get(), WM_USER, 1, 0));
    // Both the second handle and the queue are ready. The handle wins with index 1; the queue
    // would have given 2.
    EXPECT_EQ(MsgWaitForMultipleObjects(2, handles, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // The same number means something else here: with one quiet handle, index 1 is the queue.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // A posted message outside the wake mask does not end the wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, false, 0, QS_TIMER), static_cast<DWORD>(WAIT_TIMEOUT));
    window.Pump();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, false, 0, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));

    // Waiting for all handles is refused outright in the message wait, even with a time-out of 0.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, handles, true, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A descriptor number that is expected not to be open in the test process.
    const int closed[] = {1000};
    EXPECT_EQ(MsgWaitForMultipleObjects(1, closed, false, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A delay passed to SetTimer and the one it must act on, both in milliseconds.
struct ClampCase {
    UINT requested;
    std::uint64_t effective;
};
class TimerDelayClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(TimerDelayClamp, FiresAtTheClampedDelay) {
    // Declared before the window so that it outlasts it, and in place before a timer is set.
    platform::testing::ScopedManualMessageClock clock;
    TestWindow window;
    window.Pump();
    ASSERT_EQ(SetTimer(window.Get(), 5, GetParam().requested, nullptr), 5u);
    // Stops one millisecond short, then takes the last step, which pins the due time exactly. For
    // a requested 1 the timer is silent at 9 and fires at 10.
    clock.Advance(GetParam().effective - 1);
    EXPECT_TRUE(Timers(window.Pump()).empty());
    clock.Advance(1);
    EXPECT_EQ(Timers(window.Pump()), std::vector<WPARAM>{5});
}
// Delays below 10 are raised to 10 and those above 0x7FFFFFFF lowered to it; 10, 11 and 0x7FFFFFFF
// check that values within the range stay as they are.
INSTANTIATE_TEST_SUITE_P(Delays, TimerDelayClamp,
                         ::testing::Values(ClampCase{0, 10}, ClampCase{1, 10}, ClampCase{10, 10}, ClampCase{11, 11},
                                           ClampCase{100, 100}, ClampCase{0x7FFFFFFF, 0x7FFFFFFF},
                                           ClampCase{0xFFFFFFFF, 0x7FFFFFFF}));

TEST(WindowTimers, ALateLoopGetsOneTimerMessageNotABurst) {
    platform::testing::ScopedManualMessageClock clock;
    TestWindow window;
    window.Pump();
    ASSERT_NE(SetTimer(window.Get(), 1, 100, nullptr), 0u);
    // Five periods of 100 have passed, yet one message comes. The next is due 100 after this one
    // was taken, at 650 and not at 600, which the steps of 99 and 1 confirm.
    clock.Advance(550);
    EXPECT_EQ(Timers(window.Pump()), std::vector<WPARAM>{1});
    clock.Advance(99);
    EXPECT_TRUE(Timers(window.Pump()).empty());
    clock.Advance(1);
    EXPECT_EQ(Timers(window.Pump()), std::vector<WPARAM>{1});
}

TEST(WindowTimers, PostedMessagesComeFirstAndTheEarliestTimerLeads) {
    platform::testing::ScopedManualMessageClock clock;
    TestWindow window;
    window.Pump();
    // The later timer is set first, so the order of setting cannot explain the result. At 60 both
    // are due, id 1 since 20 and id 2 since 50, and the message posted last still leads.
    ASSERT_NE(SetTimer(window.Get(), 2, 50, nullptr), 0u);
    ASSERT_NE(SetTimer(window.Get(), 1, 20, nullptr), 0u);
    clock.Advance(60);
    ASSERT_TRUE(PostMessageW(window.Get(), WM_USER, 9, 0));
    const auto seen = window.Pump();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].message, WM_USER);
    EXPECT_EQ(seen[1].wParam, 1u);
    EXPECT_EQ(seen[2].wParam, 2u);
}

TEST(WindowTimers, SettingAnIdAgainReplacesItAndKillingStopsIt) {
    platform::testing::ScopedManualMessageClock clock;
    TestWindow window;
    window.Pump();
    ASSERT_NE(SetTimer(window.Get(), 3, 100, nullptr), 0u);
    clock.Advance(60);
    // Restarts the delay at 60, moving the due time from 100 to 160: nothing at 120, one message
    // at 160.
    ASSERT_NE(SetTimer(window.Get(), 3, 100, nullptr), 0u);
    clock.Advance(60);
    EXPECT_TRUE(Timers(window.Pump()).empty());
    clock.Advance(40);
    EXPECT_EQ(Timers(window.Pump()), std::vector<WPARAM>{3});
    EXPECT_TRUE(KillTimer(window.Get(), 3));
    clock.Advance(1000);
    EXPECT_TRUE(Timers(window.Pump()).empty());
    // The id is gone after the first kill, so a second one reports failure.
    EXPECT_FALSE(KillTimer(window.Get(), 3));
}

TEST(WindowTimers, AWaitOnAManualClockEndsWhenTheClockReachesTheTimer) {
    platform::testing::ScopedManualMessageClock clock;
    TestWindow window;
    window.Pump();
    ASSERT_NE(SetTimer(window.Get(), 4, 100, nullptr), 0u);
    std::thread mover([&] {
        // The first step brings the clock to 50, where a waiting thread must keep waiting; the
        // second reaches the timer at 100 and has to end the wait.
        clock.Advance(50);
        clock.Advance(50);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    mover.join();
    EXPECT_EQ(Timers(window.Pump()), std::vector<WPARAM>{4});
    // Its own time-out is on the same clock.
    std::atomic<bool> done{false};
    // Keeps moving the clock, because a single step could come before the wait has started and
    // taken its deadline, which would then never be reached.
    std::thread later([&] {
        while (!done) {
            clock.Advance(30);
            std::this_thread::yield();
        }
    });
    // The mask leaves timers out: timer 4 is still set and falls due again as the clock runs, and
    // must not end this wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 30, QS_POSTMESSAGE), static_cast<DWORD>(WAIT_TIMEOUT));
    done = true;
    later.join();
}

}  // namespace
}  // namespace window_messages_test
