#pragma once

#include <vector>

namespace InstallCore {

// The container pipe messages travel in; handed on by moving, so a message is copied only into a send queue.
template <typename T>
using MoveVector = std::vector<T>;

}  // namespace InstallCore
