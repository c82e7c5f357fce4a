/*
 * Checks how rolling log names are built, recognised, split and grouped. A rolling name is a stem,
 * a time, a sort id of sixteen hex digits, a sequence number and .etl; the pattern accepts that
 * form, and the template yields it once its %d is replaced. Names are handled as plain text, with
 * a machine root needed only where the boot counter is read. The inventory cases pass made-up
 * entries to build_inventory, so no file has to exist, and then check the order, the groups and
 * the total.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "etw-logging/etw-controller/log_file_names.h"
#include "etw-logging/etw-controller/log_inventory.h"
#include "logging_test_support.h"
#include "platform/testing/TestMachineRoot.h"

namespace etw_logging::v1 {
namespace {

using testing::logging_fixture;

// regex_match has to cover the whole name, so a longer ending such as .etlx is refused.
bool matches(const std::wstring& name) { return std::regex_match(name, log_file_name_pattern()); }

TEST(log_file_names, pattern_needs_sixteen_hex_digits) {
    EXPECT_TRUE(matches(L"qdx-2024-05-01T10-00-00.000Z-00aBcDeF01234567-3.etl"));
    // The sort id is one digit short here (15) and one too long in the next case (17). The third
    // has sixteen digits but an upper-case extension: hex digits match in either case, .etl only
    // in lower case.
    EXPECT_FALSE(matches(L"qdx-2024-05-01T10-00-00.000Z-00abcdef0123456-3.etl"));
    EXPECT_FALSE(matches(L"qdx-2024-05-01T10-00-00.000Z-00abcdef012345678-3.etl"));
    EXPECT_FALSE(matches(L"qdx-2024-05-01T10-00-00.000Z-00abcdef01234567-3.ETL"));
    // These names lack a time, sort id and sequence. The inventory below leaves the same kinds of
    // name out of its total.
    for (const wchar_t* other : {L"qdx.etl", L"etw.lock", L"etw.log", L"{0031A5C2-0000-0000-B7E4-020000000000}.bak"}) {
        EXPECT_FALSE(matches(other)) << other;
    }
}

TEST(log_file_names, template_has_no_colon_and_matches_once_numbered) {
    // The template's sort id comes from the machine's boot counter in the registry store.
    platform::testing::TestMachineRoot root;
    const std::wstring name = make_log_file_name_template(L"qdx");
    // split_path takes a colon as the start of a stream name, so the time text in a file name has
    // to use dashes.
    EXPECT_EQ(name.find(L':'), std::wstring::npos) << name;
    const std::size_t marker = name.find(L"%d.etl");
    ASSERT_NE(marker, std::wstring::npos) << name;
    std::wstring first = name;
    // Replaces just the two characters of %d, leaving .etl in place, so the name ends in -1.etl.
    first.replace(marker, 2, L"1");
    std::wsmatch match;
    ASSERT_TRUE(std::regex_match(first, match, log_file_name_pattern())) << first;
    EXPECT_EQ(match[1].str(), L"qdx");
}

TEST(log_file_names, time_text_and_sort_id) {
    // The input counts 100 ns steps from 1970: 17067024000120000 / 10,000,000 is 1706702400.012
    // seconds, noon on 31 January 2024 plus 12 ms.
    EXPECT_EQ(make_time_text(17067024000120000LL), "2024-01-31T12-00-00.012Z");
    // The low 16 bits of the first argument become the top of the id and the low 48 bits of the
    // second fill the rest, so 0x10002 gives 0x0002 and the leading FFFF is dropped.
    EXPECT_EQ(make_sort_id(0x10002, 0xFFFF123456789ABCULL), 0x0002123456789ABCULL);
    // The first argument outweighs the second: 0x0001FFFFFFFFFFFF is still below
    // 0x0002000000000000.
    EXPECT_LT(make_sort_id(1, 0xFFFFFFFFFFFFULL), make_sort_id(2, 0));
}

// One path and its expected pieces. Each piece keeps its separator and the name includes the
// extension, so parent, name, stream and stream type joined together give the path back.
struct split_case {
    const wchar_t* path;
    const wchar_t* parent;
    const wchar_t* name;
    const wchar_t* extension;
    const wchar_t* stream;
    const wchar_t* stream_type;
};

class split : public ::testing::TestWithParam<split_case> {};

TEST_P(split, takes_paths_apart) {
    const auto& c = GetParam();
    const path_parts parts = split_path(c.path);
    EXPECT_EQ(parts.parent, c.parent);
    EXPECT_EQ(parts.name, c.name);
    EXPECT_EQ(parts.extension, c.extension);
    EXPECT_EQ(parts.stream, c.stream);
    EXPECT_EQ(parts.stream_type, c.stream_type);
}

// The dot in /a.b/ belongs to the folder, so c has no extension. In the last case the stream parts
// are cut off first, which leaves .etl as the extension.
INSTANTIATE_TEST_SUITE_P(cases, split,
                         ::testing::Values(split_case{L"/x/log/qdx.etl", L"/x/log/", L"qdx.etl", L".etl", L"", L""},
                                           split_case{L"qdx", L"", L"qdx", L"", L"", L""},
                                           split_case{L"/a.b/c", L"/a.b/", L"c", L"", L"", L""},
                                           split_case{L"/l/f.etl:s:$DATA", L"/l/", L"f.etl", L".etl", L":s",
                                                      L":$DATA"}));

TEST(log_file_names, backup_names_stay_in_the_folder_and_differ) {
    const std::wstring first = make_backup_name(L"/x/log/qdx.etl");
    // The doubled slash must come out as one, since both results are held to the same shape.
    const std::wstring second = make_backup_name(L"/x/log//qdx.etl");
    const std::wregex shape(LR"(/x/log/\{[0-9A-F]{8}-0000-0000-[0-9A-F]{4}-[0-9A-F]{12}\}\.bak)");
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
    EXPECT_TRUE(std::regex_match(second, shape)) << second;
    EXPECT_NE(first, second);
    // With no parent folder the result still starts with a slash.
    EXPECT_EQ(make_backup_name(L"qdx.etl").substr(0, 2), L"/{");
}

// The zero is a fixed prefix, not padding to a width: index 10 becomes 010, and index 1 becomes 01
// in the pruner's migration. The sort id is padded, from ab to sixteen digits.
TEST(log_file_names, migration_names_put_a_zero_before_the_index) {
    EXPECT_EQ(make_migration_name(L"/l/", L"qdx", L"2024-05-01T10-00-00.000Z", 0xab, 10),
              L"/l/qdx-2024-05-01T10-00-00.000Z-00000000000000ab-010.etl");
}

class inventory : public logging_fixture {};

// The last two fields are zero, so a sort id or sequence read back after build_inventory was taken
// from the name.
log_file_entry entry(const std::wstring& name, std::uint64_t size, std::uint64_t creation = 1) {
    return {L"/l/" + name, size, creation, 0, 0};
}

TEST_F(inventory, groups_consecutive_stems_newest_first_and_counts_only_rolling_files) {
    std::vector<log_file_entry> entries{
        entry(L"qdx-2024-05-01T10-00-00.000Z-0001000000000005-2.etl", 20),
        entry(L"qdx.etl", 1000),
        entry(L"other-2024-05-01T10-00-00.000Z-0001000000000001-1.etl", 5),
        entry(L"qdx-2024-05-01T10-00-00.000Z-0001000000000005-10.etl", 30),
        entry(L"etw.log", 1000),
        entry(L"qdx-2024-04-01T10-00-00.000Z-0001000000000001-1.etl", 10),
        entry(L"{0031A5C2-0000-0000-B7E4-020000000000}.bak", 1000),
        entry(L"zzz-2024-05-01T10-00-00.000Z-0001000000000001-1.etl", 0),
    };
    const log_file_inventory result = build_inventory(entries);
    // 20 + 5 + 30 + 10 + 0 = 65. The three entries of 1000 are not rolling files, and counting
    // even one would show at once.
    EXPECT_EQ(result.total, 65u);
    ASSERT_EQ(result.groups.size(), 3u);
    EXPECT_EQ(result.groups[0].stem, L"other");
    EXPECT_EQ(result.groups[1].stem, L"qdx");
    // An empty file adds nothing to the total but still forms a group.
    EXPECT_EQ(result.groups[2].stem, L"zzz");
    const auto& qdx = result.groups[1].entries;
    ASSERT_EQ(qdx.size(), 3u);
    // Sequences compare as numbers, so 10 is newer than 2 although it sorts lower as text. The
    // file with the smaller sort id comes last.
    EXPECT_EQ(qdx[0]->sequence, 10u);
    EXPECT_EQ(qdx[1]->sequence, 2u);
    EXPECT_EQ(qdx[2]->sort_id, 0x0001000000000001u);
}

// A group is a run of neighbours in sorted order, not all files of a stem. The file with stem
// a-2024-06 falls between two files of stem a, so code that walks the groups may meet a stem
// twice.
TEST_F(inventory, same_stem_split_by_another_stem_makes_two_groups) {
    std::vector<log_file_entry> entries{
        entry(L"a-2025-01-01T10-00-00.000Z-0000000000000002-1.etl", 1),
        entry(L"a-2024-06-2024-05-01T10-00-00.000Z-0000000000000001-1.etl", 1),
        entry(L"a-2024-01-01T10-00-00.000Z-0000000000000001-1.etl", 1),
        entry(L"a-2024-01-01T10-00-00.000Z-0000000000000001-1.etlx", 1),
    };
    const log_file_inventory result = build_inventory(entries);
    ASSERT_EQ(result.groups.size(), 3u);
    EXPECT_EQ(result.groups[0].stem, L"a");
    EXPECT_EQ(result.groups[1].stem, L"a-2024-06");
    EXPECT_EQ(result.groups[2].stem, L"a");
    EXPECT_EQ(result.total, 3u);
}

// The file with the higher sort id has the earlier creation time (100 against 200). The name
// decides the order, and the disagreement is only logged.
TEST_F(inventory, names_order_the_files_even_when_creation_times_disagree) {
    std::vector<log_file_entry> entries{
        entry(L"q-2024-05-01T10-00-00.000Z-0001000000000001-1.etl", 1, 200),
        entry(L"q-2024-05-01T10-00-00.000Z-0001000000000002-1.etl", 1, 100),
    };
    start_capture();
    const log_file_inventory result = build_inventory(entries);
    const std::string output = stop_capture();
    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].entries[0]->sort_id, 0x0001000000000002u);
    EXPECT_NE(output.find("have inconsistent file create times"), std::string::npos) << output;
}

}  // namespace
}  // namespace etw_logging::v1
