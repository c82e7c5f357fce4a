#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// The WQL this system answers: SELECT * or a property list FROM one class, optionally WHERE one property = a quoted
// text or an integer. Keywords and names are case-insensitive; names keep their spelling here.
struct WqlQuery {
    std::vector<std::wstring> properties;  // empty: "*"
    std::wstring className;
    struct Condition {
        std::wstring property;
        std::variant<std::wstring, std::int64_t> value;
    };
    std::optional<Condition> where;
};

// nullopt for anything outside the subset.
std::optional<WqlQuery> ParseWqlQuery(std::wstring_view text);

}  // namespace platform
