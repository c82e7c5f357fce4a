#pragma once

#include <optional>
#include <string>
#include <vector>

namespace QdxDemo {

// What the launcher was asked for: the place of the shortcut that started it ("/source:task_bar",
// "/source:start_menu", "/source:desktop"), or none when it was started by hand. A source it does not know still
// opens the product; any other argument is refused, so a changed shortcut cannot hand options to the product.
class LaunchRequest {
public:
    enum class Source { None, TaskBar, StartMenu, Desktop, Other };

    static constexpr const char* kSourcePrefix = "/source:";

    // Empty when the arguments (argv[1..]) are not a launch request.
    static std::optional<LaunchRequest> Parse(const std::vector<std::string>& arguments);

    Source GetSource() const { return source_; }
    // The line the launcher prints before the product opens; empty for a start by hand.
    std::string OpenedFromLine() const;

private:
    explicit LaunchRequest(Source source) : source_(source) {}

    Source source_;
};

}  // namespace QdxDemo
