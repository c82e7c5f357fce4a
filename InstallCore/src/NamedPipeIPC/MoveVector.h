#pragma once

#include <vector>

namespace InstallCore {

// The container pipe messages travel in (a plain vector): handed on by moving, from the sender into the send queue.
template <typename T>
using MoveVector = std::vector<T>;

}  // namespace InstallCore
