/*
 * Turns a flat list of log files into groups per stem, each newest first, and adds up the sizes of
 * the files that match the name pattern. Pointers to the entries are sorted by name first, so that
 * one pass can parse the ids and form the groups; each group is then sorted by those ids. The
 * caller's vector keeps its order, but the ids in its entries are filled in and the result points
 * into it.
 */
#include "etw-logging/etw-controller/log_inventory.h"

#include <algorithm>
#include <regex>

#include "etw-logging/detail/log_id_parsers.h"
#include "etw-logging/detail/self_log.h"
#include "etw-logging/etw-controller/log_file_names.h"

namespace etw_logging::v1 {
namespace {

constexpr std::uint64_t top_16_bits = 0xFFFF000000000000ULL;

// Compares as UTF-16 code units would (a wchar_t above the BMP stands for a surrogate pair that sorts after
// every other unit but the private-use area; the log folder's names are ASCII in practice).
bool name_less(std::wstring_view left, std::wstring_view right) noexcept { return left < right; }

}  // namespace

log_file_inventory build_inventory(std::vector<log_file_entry>& entries) {
    std::vector<log_file_entry*> ordered;
    ordered.reserve(entries.size());
    for (auto& entry : entries) ordered.push_back(&entry);
    std::stable_sort(ordered.begin(), ordered.end(), [](const log_file_entry* a, const log_file_entry* b) {
        return name_less(split_path(a->path).name, split_path(b->path).name);
    });

    log_file_inventory inventory;
    const std::wregex& pattern = log_file_name_pattern();
    for (log_file_entry* entry : ordered) {
        const path_parts parts = split_path(entry->path);
        std::match_results<std::wstring_view::const_iterator> match;
        // A name outside the pattern gets no ids, joins no group and adds nothing to the total, so
        // prune_by_size neither counts nor deletes it.
        if (!std::regex_match(parts.name.begin(), parts.name.end(), match, pattern)) continue;
        const auto group_text = [&match](int index) {
            return std::wstring_view(&*match[index].first, static_cast<std::size_t>(match[index].length()));
        };
        const std::wstring_view sort_id = group_text(3);
        const std::wstring_view sequence = group_text(4);
        entry->sort_id = parse_sort_id(sort_id.data(), sort_id.size());
        entry->sequence = parse_sequence_id(sequence.data(), sequence.size());
        const std::wstring_view stem = group_text(1);
        // Only the last group is compared, so the grouping leans on the name sort having put the
        // files of a stem side by side.
        if (inventory.groups.empty() || inventory.groups.back().stem != stem) {
            inventory.groups.push_back({stem, {}});
        }
        inventory.groups.back().entries.push_back(entry);
        inventory.total += entry->size;
    }

    for (auto& group : inventory.groups) {
        std::stable_sort(group.entries.begin(), group.entries.end(),
                         [](const log_file_entry* a, const log_file_entry* b) {
                             // The sort id decides and the sequence breaks ties: 7/1, 5/9 and 7/2
                             // end as 7/2, 7/1, 5/9. The oldest file is thus at the back, where
                             // prune_by_size takes it.
                             const bool newer = a->sort_id != b->sort_id ? a->sort_id > b->sort_id
                                                                         : a->sequence > b->sequence;
                             const bool same = a->sort_id == b->sort_id && a->sequence == b->sequence;
                             // This only logs and does not change the order. Ids with clear top 16
                             // bits are left out, which covers those migrate_to_size makes with
                             // its 48-bit mask.
                             if (!same && (a->sort_id & top_16_bits) != 0 && (b->sort_id & top_16_bits) != 0 &&
                                 a->creation_time != b->creation_time &&
                                 newer != (a->creation_time > b->creation_time)) {
                                 self_log({},
                                          ETW_SELF_LOG_SITE(221, L"[etw] '%.*ls' and '%.*ls' have inconsistent file create times"),
                                          static_cast<int>(a->path.size()), a->path.c_str(),
                                          static_cast<int>(b->path.size()), b->path.c_str());
                             }
                             return newer;
                         });
    }
    return inventory;
}

}  // namespace etw_logging::v1
