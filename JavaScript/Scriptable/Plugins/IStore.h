#pragma once

#include <memory>

namespace Corvane::Script {

// Named values kept for scripts and native code. A null name counts as the empty name.
template <class T>
class IStore {
public:
    // A new copy of the value stored under the name, or null when there is none.
    virtual std::shared_ptr<T> Get(const wchar_t* name) = 0;
    // Stores a copy of the value under the name, replacing an earlier one.
    virtual void Set(const wchar_t* name, const T& value) = 0;
    virtual ~IStore() = default;
};

}  // namespace Corvane::Script
