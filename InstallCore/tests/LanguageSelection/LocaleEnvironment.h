#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/language/UserLanguage.h"

namespace InstallCore::testing {

// Answers the locale variables from the given table for one test (every other one unset) and goes back to the
// real environment at the end. The process environment itself is never changed: other threads read it.
class LocaleEnvironment {
public:
    explicit LocaleEnvironment(const std::vector<std::pair<const char*, const char*>>& values) {
        platform::LocaleVariables variables;
        for (const auto& [name, value] : values) variables.emplace_back(name, value);
        platform::SetLocaleVariablesForTesting(std::move(variables));
    }
    LocaleEnvironment(const char* name, const char* value)
        : LocaleEnvironment(std::vector<std::pair<const char*, const char*>>{{name, value}}) {}
    ~LocaleEnvironment() { platform::SetLocaleVariablesForTesting(std::nullopt); }
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;
};

}  // namespace InstallCore::testing
