/*
 * Tells apart the hives that HiveLocation maps to a folder, a file name and access modes.
 */
#pragma once

namespace platform::registry {

enum class HiveKind { Machine, User, Users };

}  // namespace platform::registry
