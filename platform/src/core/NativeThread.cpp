#include "platform/NativeThread.h"

#include <cerrno>
#include <memory>
#include <new>
#include <pthread.h>

namespace platform {
namespace {

void* RunBody(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    try {
        (*body)();
    } catch (...) {
        // The body's owner catches what it must; nothing may end the process from here.
    }
    return nullptr;
}

}  // namespace

NativeThread::~NativeThread() {
    if (!started_) return;
    if (IsCurrent()) {
        ::pthread_detach(static_cast<pthread_t>(handle_));
    } else {
        ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
    }
}

int NativeThread::Start(std::size_t stackBytes, std::function<void()> body) noexcept {
    if (started_) return EBUSY;
    std::unique_ptr<std::function<void()>> owned;
    try {
        owned = std::make_unique<std::function<void()>>(std::move(body));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error != 0) return error;
    error = ::pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread{};
    if (error == 0) error = ::pthread_create(&thread, &attributes, RunBody, owned.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) return error;
    (void)owned.release();  // the thread owns its body now
    handle_ = static_cast<unsigned long>(thread);
    started_ = true;
    return 0;
}

bool NativeThread::Join() noexcept {
    if (!started_ || IsCurrent()) return false;
    ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
    return true;
}

bool NativeThread::IsCurrent() const noexcept {
    return started_ && ::pthread_equal(static_cast<pthread_t>(handle_), ::pthread_self()) != 0;
}

std::size_t CurrentThreadStackSize() noexcept {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
    return size;
}

}  // namespace platform
