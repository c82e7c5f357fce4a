#pragma once

#include <cstdint>
#include <memory>

namespace Corvane::Script {

// A first-in, first-out queue of values.
template <class T>
class CQueuePlugin {
public:
    virtual bool IsEmpty() = 0;
    virtual std::uint32_t Size() = 0;
    // Copies of the first and last element, or null when the queue is empty.
    virtual std::shared_ptr<T> Front() = 0;
    virtual std::shared_ptr<T> Back() = 0;
    virtual bool Push(const T& value) = 0;
    virtual bool Pop() = 0;

protected:
    ~CQueuePlugin() = default;
};

}  // namespace Corvane::Script
