#pragma once

#include <span>
#include <string>
#include <system_error>

namespace XMLUpdater::v3 {

// The text of one number of a category.
struct CodeText {
    int code;
    const char* text;
};

// A category of numbers that are no system errors (the HTTP stack's, a fetch's own results): its name, the text of
// each number it knows, and "<unknown> <number>" for any other.
class CodeTextCategory final : public std::error_category {
public:
    CodeTextCategory(const char* name, std::span<const CodeText> texts, const char* unknown) noexcept
        : name_(name), texts_(texts), unknown_(unknown) {}

    const char* name() const noexcept override { return name_; }
    std::string message(int code) const override;

private:
    const char* name_;
    std::span<const CodeText> texts_;
    const char* unknown_;
};

}  // namespace XMLUpdater::v3
