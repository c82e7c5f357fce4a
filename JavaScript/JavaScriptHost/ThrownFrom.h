#pragma once

#include <string>

// The suffix of thrown texts: " (thrown from <file>:<line>)", the file named from the repository's root.
namespace Corvane::Script::internal {

consteval const char* RepositoryRelative(const char* path) {
    // The last "JavaScript/" of the path starts the repository-relative name; other paths keep their last part.
    const char* start = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') start = p + 1;
    }
    constexpr char kRoot[] = "JavaScript/";
    for (const char* p = path; *p != '\0'; ++p) {
        bool match = true;
        for (int i = 0; kRoot[i] != '\0'; ++i) {
            if (p[i] != kRoot[i]) {
                match = false;
                break;
            }
        }
        if (match && (p == path || p[-1] == '/')) start = p;
    }
    return start;
}

inline std::string ThrownFromSuffix(const char* file, int line) {
    return std::string(" (thrown from ") + file + ":" + std::to_string(line) + ")";
}

}  // namespace Corvane::Script::internal

#define CORVANE_THROWN_FROM() \
    (::Corvane::Script::internal::ThrownFromSuffix(::Corvane::Script::internal::RepositoryRelative(__FILE__), __LINE__))
