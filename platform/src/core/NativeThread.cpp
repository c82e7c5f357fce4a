/*
 * Runs a function on a pthread with a chosen stack size and ties the thread to its owner object.
 * Start hands the new thread a Launch shared by both sides, records the handle and then publishes
 * it, which lets the body begin. Failures to start are returned as an errno and also set as the
 * calling thread's last error.
 */
#include "platform/core/NativeThread.h"

#include "platform/core/ErrnoCodes.h"
#include "platform/core/LastError.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <pthread.h>

namespace platform {
namespace {

std::atomic<int> failNextStart{0};

int Refused(int error) noexcept {
    SetLastError(Win32ErrorFromErrno(error, {errno_meaning::kThreadStart}));
    return error;
}

// The body waits until its owner has recorded the thread, so IsCurrent holds from the body's first line.
struct Launch {
    std::function<void()> body;
    std::atomic<bool> published{false};
};

void* RunBody(void* argument) {
    std::unique_ptr<std::shared_ptr<Launch>> holder(static_cast<std::shared_ptr<Launch>*>(argument));
    // The thread keeps its own reference, because the starter may still be in notify_one when a
    // short body has already ended.
    const std::shared_ptr<Launch> launch = *holder;
    holder.reset();
    // Pairs with the release store in Start, so the body sees handle_ and started_ as written
    // there.
    launch->published.wait(false, std::memory_order_acquire);
    try {
        launch->body();
    } catch (...) {
        // The body's owner catches what it must; nothing may end the process from here.
    }
    return nullptr;
}

}  // namespace

NativeThread::~NativeThread() {
    if (!started_) return;
    // The body may destroy its own owner; a thread cannot join itself, so it is detached instead.
    if (IsCurrent()) {
        ::pthread_detach(static_cast<pthread_t>(handle_));
    } else {
        ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
    }
}

int NativeThread::Start(std::size_t stackBytes, std::function<void()> body) noexcept {
    // A thread that has ended still counts as started until Join has collected it.
    if (started_) return Refused(EBUSY);
    std::shared_ptr<Launch> launch;
    std::unique_ptr<std::shared_ptr<Launch>> threadsCopy;
    try {
        launch = std::make_shared<Launch>();
        launch->body = std::move(body);
        threadsCopy = std::make_unique<std::shared_ptr<Launch>>(launch);
    } catch (const std::bad_alloc&) {
        return Refused(ENOMEM);
    }
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error != 0) return Refused(error);
    error = ::pthread_attr_setstacksize(&attributes, stackBytes);
    // The exchange consumes the error set for testing, so it fails one start and the next one runs
    // normally.
    if (error == 0) error = failNextStart.exchange(0);
    pthread_t thread{};
    if (error == 0) error = ::pthread_create(&thread, &attributes, RunBody, threadsCopy.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) return Refused(error);
    (void)threadsCopy.release();  // the thread owns its copy now
    handle_ = static_cast<unsigned long>(thread);
    started_ = true;
    // From here on the body may run and even destroy this object, so no member may be touched
    // after this store.
    launch->published.store(true, std::memory_order_release);
    launch->published.notify_one();
    return 0;
}

bool NativeThread::Join() noexcept {
    if (!started_ || IsCurrent()) return false;
    ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
    // Clearing this keeps the destructor from joining a second time and lets Start be used again.
    started_ = false;
    return true;
}

bool NativeThread::IsCurrent() const noexcept {
    return started_ && ::pthread_equal(static_cast<pthread_t>(handle_), ::pthread_self()) != 0;
}

void FailNextThreadStartForTesting(int error) noexcept { failNextStart.store(error); }

std::size_t CurrentThreadStackSize() noexcept {
    pthread_attr_t attributes;
    // The size comes from the running thread's actual attributes; 0 means they could not be read.
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
    return size;
}

}  // namespace platform
