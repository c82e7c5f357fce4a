/*
 * Turns the launcher's arguments into a shortcut place, and that place into the line shown to the
 * user. Both directions use one table, so they cannot disagree.
 */
#include "product/src/LaunchRequest.h"

namespace QdxDemo {
namespace {

struct KnownSource {
    const char* word;
    LaunchRequest::Source source;
    const char* place;
};

// A new place needs a Source value and a row here; without the row its word parses as Other.
constexpr KnownSource kKnownSources[] = {
    {"task_bar", LaunchRequest::Source::TaskBar, "the taskbar"},
    {"start_menu", LaunchRequest::Source::StartMenu, "the start menu"},
    {"desktop", LaunchRequest::Source::Desktop, "the desktop"},
};

}  // namespace

std::optional<LaunchRequest> LaunchRequest::Parse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return LaunchRequest(Source::None);
    const std::string prefix = kSourcePrefix;
    // rfind from position 0 matches only at the start. A second argument is refused even after a
    // valid "/source:desktop".
    if (arguments.size() != 1 || arguments[0].rfind(prefix, 0) != 0) return std::nullopt;
    const std::string word = arguments[0].substr(prefix.size());
    for (const KnownSource& known : kKnownSources) {
        if (word == known.word) return LaunchRequest(known.source);
    }
    // A shortcut made by a later installer may name a place this launcher does not know yet.
    return LaunchRequest(Source::Other);
}

std::string LaunchRequest::OpenedFromLine() const {
    if (source_ == Source::None) return {};
    for (const KnownSource& known : kKnownSources) {
        if (known.source == source_) return std::string("Opened from ") + known.place;
    }
    return "Opened from a shortcut";
}

}  // namespace QdxDemo
