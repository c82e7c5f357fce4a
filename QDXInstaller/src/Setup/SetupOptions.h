#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Installer {

// The options of the setup program itself: "wait" (optionally "=<milliseconds>", 0 or none meaning no limit) and
// "migration", each written "/name" or "-name" and matched case-sensitively. Every argument, known or not, is also
// handed on to `install` unchanged.
class SetupOptions {
public:
    SetupOptions() = default;
    // The program's arguments, argv[1] onwards, as received (never joined and split again).
    explicit SetupOptions(const std::vector<std::wstring>& arguments);
    virtual ~SetupOptions() = default;

    bool wait = false;
    bool migration = false;
    std::uint32_t waitTimeout = 0;
};

}  // namespace Installer
