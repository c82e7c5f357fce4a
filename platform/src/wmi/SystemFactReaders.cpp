/*
 * Turns the text of os-release, cpuinfo and meminfo files into values, without opening a file
 * itself. The caller passes the content in, each reader walks it line by line through a shared
 * helper, and no state outlives a call. Lines that do not fit are skipped and absent numbers keep
 * their defaults, so empty input gives a sparse result, not an error.
 */
#include "platform/wmi/SystemFactReaders.h"

#include <charconv>
#include <map>
#include <set>

namespace platform {

namespace {

std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Content that ends in a newline yields one last empty line, and empty content yields a single
// one, so callbacks have to cope with empty views.
template <class F>
void ForEachLine(std::string_view content, F&& f) {
    std::size_t start = 0;
    while (start <= content.size()) {
        const std::size_t end = content.find('\n', start);
        f(content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

std::uint64_t Number(std::string_view text) {
    text = Trim(text);
    std::uint64_t value = 0;
    // from_chars leaves value untouched when there are no digits or the number is out of range, so
    // both cases come back as 0. Parsing stops at the first character that is not a digit.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

std::optional<std::string> ReadOsReleaseValue(std::string_view content, std::string_view key) {
    std::optional<std::string> found;
    ForEachLine(content, [&](std::string_view line) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') return;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || Trim(line.substr(0, equals)) != key) return;
        std::string_view raw = Trim(line.substr(equals + 1));
        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                // Only double quotes honour the backslash: "a\"b" yields a"b, while in single
                // quotes it is an ordinary character.
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value.push_back(raw[i]);
            }
        } else {
            value.assign(raw);
        }
        // The walk goes on after a match, so with a repeated key the last line wins.
        found = std::move(value);
    });
    return found;
}

std::vector<CpuPackage> ParseCpuInfo(std::string_view content) {
    struct Building {
        CpuPackage package;
        std::set<std::uint64_t> coreIds;
    };
    std::map<std::uint32_t, Building> packages;
    struct Processor {
        std::uint32_t physicalId = 0;
        std::string vendor, model;
        std::uint32_t cores = 0;
        std::uint64_t coreId = 0;
        std::uint32_t mhz = 0;
        bool seen = false;
    } current;
    auto flush = [&] {
        // A blank line, the next processor line and the end of input can each call this; the check
        // keeps one record from being counted twice.
        if (!current.seen) return;
        Building& building = packages[current.physicalId];
        CpuPackage& package = building.package;
        package.physicalId = current.physicalId;
        if (package.vendor.empty()) package.vendor = current.vendor;
        if (package.modelName.empty()) package.modelName = current.model;
        if (current.cores > package.cores) package.cores = current.cores;
        if (current.mhz > package.mhz) package.mhz = current.mhz;
        ++package.logical;
        // Hyperthreads of one core share an id and collapse in the set: ids 0, 1, 0, 1 make 4
        // logical processors but 2 cores. The set's size is used only when no core count was read.
        building.coreIds.insert(current.coreId);
        current = Processor{};
    };
    ForEachLine(content, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (Trim(line).empty()) {
            flush();
            return;
        }
        if (colon == std::string_view::npos) return;
        const std::string_view key = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (key == "processor") {
            flush();
            current.seen = true;
        } else if (key == "physical id") {
            current.physicalId = static_cast<std::uint32_t>(Number(value));
        } else if (key == "vendor_id") {
            current.vendor = std::string(value);
        } else if (key == "model name") {
            current.model = std::string(value);
        } else if (key == "cpu cores") {
            current.cores = static_cast<std::uint32_t>(Number(value));
        } else if (key == "core id") {
            current.coreId = Number(value);
        } else if (key == "cpu MHz") {
            current.mhz = static_cast<std::uint32_t>(Number(value.substr(0, value.find('.'))));
        }
    });
    // Content without a final newline yields no closing empty line, so its last processor would be
    // lost without this call.
    flush();
    std::vector<CpuPackage> result;
    for (auto& [id, building] : packages) {
        if (building.package.cores == 0) building.package.cores = static_cast<std::uint32_t>(building.coreIds.size());
        result.push_back(std::move(building.package));
    }
    return result;
}

MemoryInfo ParseMemInfo(std::string_view content) {
    MemoryInfo info;
    std::optional<std::uint64_t> available;
    std::uint64_t free = 0;
    ForEachLine(content, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view key = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        value = value.substr(0, value.find(' '));
        if (key == "MemTotal") info.totalKiB = Number(value);
        else if (key == "MemAvailable") available = Number(value);
        else if (key == "MemFree") free = Number(value);
    });
    // A listed MemAvailable wins even when it is 0; MemFree stands in only when that line is
    // absent.
    info.availableKiB = available.value_or(free);
    return info;
}

}  // namespace platform
