#include "PredefinedKeys.h"

#include <cstdint>

namespace platform {

// The value as a 64-bit Windows program sees it: the 32-bit constant sign-extended into a pointer.
HKEY PredefinedKey(std::uint32_t value) noexcept {
    return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}

}  // namespace platform

namespace platform::registry {
namespace {

constexpr std::uint32_t kClassesRoot = 0x80000000u;
constexpr std::uint32_t kCurrentUser = 0x80000001u;
constexpr std::uint32_t kLocalMachine = 0x80000002u;
constexpr std::uint32_t kUsers = 0x80000003u;
constexpr std::uint32_t kCurrentConfig = 0x80000005u;

std::optional<std::uint32_t> PredefinedValue(HKEY key) noexcept {
    const auto value = reinterpret_cast<std::intptr_t>(key);
    if (value < INT32_MIN || value >= 0 || static_cast<std::int32_t>(value) > static_cast<std::int32_t>(0x8000000Fu)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

std::vector<KeyName> Path(std::initializer_list<const char*> names) {
    std::vector<KeyName> path;
    for (const char* name : names) path.push_back(MakeKeyNameFromUtf8(name));
    return path;
}

}  // namespace

bool IsPredefinedKey(HKEY key) noexcept { return PredefinedValue(key).has_value(); }

std::optional<PredefinedTarget> PredefinedTargetOf(HKEY key) {
    const auto value = PredefinedValue(key);
    if (!value) return std::nullopt;
    switch (*value) {
        case kLocalMachine: return PredefinedTarget{HiveKind::Machine, {}};
        case kCurrentUser: return PredefinedTarget{HiveKind::User, {}};
        case kUsers: return PredefinedTarget{HiveKind::Users, {}};
        case kClassesRoot: return PredefinedTarget{HiveKind::Machine, Path({"SOFTWARE", "Classes"})};
        case kCurrentConfig:
            return PredefinedTarget{HiveKind::Machine,
                                    Path({"SYSTEM", "CurrentControlSet", "Hardware Profiles", "Current"})};
        default: return std::nullopt;
    }
}

}  // namespace platform::registry
