/*
 * Tests cabinet extraction and the decode thread against cabinets that gcab builds on the spot,
 * some of them patched byte by byte afterwards. The helpers at the top write the input files, run
 * gcab and find the bytes to patch; extraction then goes from a path or from memory into a list of
 * entries or a writer. Parameterised suites repeat the same checks for stored and MSZIP data. The
 * thread tests use the plain decoder's results as the reference, so both ways must agree file by
 * file. Several tests also check that the calling thread's context slot is empty again and that no
 * descriptor stays open.
 */
#include "core_tech/cabinet.h"
#include "core_tech/cabinet_decode_thread.h"
#include "core_tech/cabinet_decoder.h"
#include "heap_counter.h"

#include "core_tech/error_category.h"
#include "core_tech/fail_fast.h"
#include "platform/process/Process.h"
#include "platform/processlist/CurrentDirectory.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using core_tech::v1::cabinet_category;
using core_tech::v1::cabinet_entry;
using core_tech::v1::extract_cabinet;
using core_tech::v1::get_cabinet_api;
using Bytes = std::vector<std::uint8_t>;

// CFHEADER and CFFILE offsets used to patch gcab's output.
constexpr std::size_t kFlagsOffset = 30;
// The 16-bit number of file records; the failure table patches only its low byte.
constexpr std::size_t kFilesOffset = 28;
constexpr std::size_t kFirstFileOffset = 16;  // coffFiles: where the file records start
constexpr std::size_t kFileNameOffset = 16;   // the name within a file record
// 36 is the length of a header without reserve fields. The folder record after it starts with a
// 4-byte data offset, then the 16-bit block count, then the 16-bit compression type.
constexpr std::size_t kFolderBlocksOffset = 36 + 4;  // cCFData of the first folder (no reserve)
constexpr std::size_t kFolderCompressionOffset = 36 + 6;  // typeCompress of the first folder

// Creates the parent folders first, so a test can name "dir/a.txt" without preparing "dir".
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Makes a cabinet with gcab from files in `folder` (names as given, relative to the folder).
fs::path make_cabinet(const fs::path& folder, const std::vector<std::string>& names, bool compress,
                      const std::string& cabinet = "test.cab") {
    platform::ProcessOptions options;
    // gcab runs inside `folder`, so the relative names serve both to find the files and as the
    // names in the cabinet, and the cabinet lands beside its input.
    options.arguments = {"--create"};
    if (compress) options.arguments.push_back("--zip");
    options.arguments.push_back(cabinet);
    options.arguments.insert(options.arguments.end(), names.begin(), names.end());
    options.workingFolder = folder;
    std::error_code error;
    platform::Process gcab = platform::Process::Start("/usr/bin/gcab", options, error);
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns without a value and so
    // cannot stand in a function that returns a path.
    EXPECT_FALSE(error) << error.message();
    const platform::ProcessWaitResult result = gcab.Wait(std::chrono::seconds(60));
    EXPECT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    return folder / cabinet;
}

// Reads a little-endian number: 2C 00 00 00 gives 44. The top byte is widened to unsigned before
// the shift, since 0x80 or more shifted by 24 does not fit a signed int. All four bytes must lie
// inside `bytes`.
std::uint32_t read_u32(const Bytes& bytes, std::size_t offset) {
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// The offset of the first byte of the name of file record `index`.
std::size_t name_offset(const Bytes& bytes, std::size_t index) {
    // Records vary in length: 16 fixed bytes, the name, and a zero byte. With the table at 44 and
    // "a.txt" first, the name starts at 60 and its zero is at 65, so record 1 starts at 66 and its
    // name at 82.
    std::size_t at = read_u32(bytes, kFirstFileOffset);
    for (std::size_t i = 0; i < index; ++i) {
        at += kFileNameOffset;
        while (bytes.at(at) != 0) ++at;
        // Steps over the zero that ends the name, onto the first byte of the next record.
        ++at;
    }
    return at + kFileNameOffset;
}

core_tech::v1::outcome<std::vector<cabinet_entry>> extract(const fs::path& path) {
    return extract_cabinet(get_cabinet_api(), platform::Utf8ToWide(path.string()));
}

std::string text_of(const cabinet_entry& entry) { return std::string(entry.data.begin(), entry.data.end()); }

// The slot belongs to the calling thread, so this must run on the thread that did the extraction.
// It has to be null after a failure just as after a success.
void expect_slot_cleared() { EXPECT_EQ(core_tech::v1::get_thread_local_data()->context_slot, nullptr); }

// Counts the entries Linux lists for this process. The listing's own descriptor is part of every
// count, so it cancels out when two counts are compared.
std::size_t open_descriptor_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The parameter is passed to make_cabinet as `compress`: false stores the data, true compresses it
// with MSZIP.
class cabinet_reader : public ::testing::TestWithParam<bool> {
protected:
    fs::path folder() const { return root_.Path() / "cab"; }

private:
    platform::testing::TestMachineRoot root_;
};

TEST_P(cabinet_reader, extracts_every_file_in_archive_order) {
    write_file(folder() / "b.txt", "second file");
    // At 100,004 bytes this file is longer than three blocks of 32 KiB, so its content has to be
    // put together from several blocks.
    write_file(folder() / "dir/a.txt", std::string(100000, 'x') + "tail");
    write_file(folder() / "empty.txt", "");
    const fs::path cabinet = make_cabinet(folder(), {"b.txt", "dir/a.txt", "empty.txt"}, GetParam());
    // Taken once the cabinet exists, so that only descriptors left over from the extraction can
    // change the number.
    const std::size_t descriptors = open_descriptor_count();
    const auto result = extract(cabinet);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto& entries = result.value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, L"b.txt");
    EXPECT_EQ(text_of(entries[0]), "second file");
    // The name went to gcab with a slash and is expected back with a backslash.
    EXPECT_EQ(entries[1].name, L"dir\\a.txt");
    EXPECT_EQ(text_of(entries[1]), std::string(100000, 'x') + "tail");
    EXPECT_EQ(entries[2].name, L"empty.txt");
    EXPECT_TRUE(entries[2].data.empty());
    expect_slot_cleared();
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST_P(cabinet_reader, a_repeated_name_gives_two_entries) {
    write_file(folder() / "a.txt", "first");
    write_file(folder() / "b.txt", "other");
    const fs::path cabinet = make_cabinet(folder(), {"a.txt", "b.txt"}, GetParam());
    Bytes bytes = read_bytes(cabinet);
    // Turns "b.txt" into "a.txt". The length stays the same, so no other offset in the cabinet
    // moves. The two entries must stay apart, each with its own content, instead of the later one
    // replacing the earlier.
    bytes[name_offset(bytes, 1)] = 'a';
    write_bytes(cabinet, bytes);
    const auto result = extract(cabinet);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result.value().size(), 2u);
    EXPECT_EQ(result.value()[0].name, L"a.txt");
    EXPECT_EQ(text_of(result.value()[0]), "first");
    EXPECT_EQ(result.value()[1].name, L"a.txt");
    EXPECT_EQ(text_of(result.value()[1]), "other");
}

// Blanks replace bytes, not characters: each accented letter of the first name takes two bytes in
// UTF-8 and so becomes two blanks. The second name gets a lone 0xE9, which is not valid UTF-8, and
// yields a single blank.
TEST_P(cabinet_reader, name_bytes_above_0x7f_become_blanks) {
    write_file(folder() / "\xC3\xA9t\xC3\xA9.txt", "utf-8 name");
    write_file(folder() / "plain.txt", "one byte patched");
    const fs::path cabinet = make_cabinet(folder(), {"\xC3\xA9t\xC3\xA9.txt", "plain.txt"}, GetParam());
    Bytes bytes = read_bytes(cabinet);
    bytes[name_offset(bytes, 1) + 2] = 0xE9;  // "pl\xE9in.txt"
    write_bytes(cabinet, bytes);
    const auto result = extract(cabinet);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result.value().size(), 2u);
    EXPECT_EQ(result.value()[0].name, L"  t  .txt");
    EXPECT_EQ(result.value()[1].name, L"pl in.txt");
}

TEST_P(cabinet_reader, a_path_outside_ascii_opens) {
    // The literal is split after \xBC because the "f" that follows is a hex digit and would be
    // read as part of the escape.
    const fs::path place = folder() / "Pr\xC3\xBC" "fung \xE6\x97\xA5\xE6\x9C\xAC";
    write_file(place / "a.txt", "content");
    const auto result = extract(make_cabinet(place, {"a.txt"}, GetParam()));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result.value().size(), 1u);
    EXPECT_EQ(text_of(result.value()[0]), "content");
}

// Keeps what a streaming extraction hands over as one text per file, in order.
class recording_writer : public core_tech::v1::cabinet_writer {
public:
    // Opens a new text that the following write calls append to, so a write before the first
    // begin_file would have no text to go to. The announced size only reserves room; the content
    // is what write delivers.
    bool begin_file(const std::wstring& name, std::uint32_t size) override {
        names.push_back(name);
        texts.emplace_back();
        texts.back().reserve(size);
        return true;
    }
    bool write(const std::uint8_t* data, std::size_t size) override {
        texts.back().append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    // Counted apart from the names, so a file that was begun but not finished shows up as a
    // difference. The empty file must be ended as well.
    bool end_file() override {
        ++ended;
        return true;
    }
    std::vector<std::wstring> names;
    std::vector<std::string> texts;
    std::size_t ended = 0;
};

TEST_P(cabinet_reader, the_streaming_forms_hand_every_file_to_the_writer_in_order) {
    write_file(folder() / "b.txt", "second file");
    write_file(folder() / "dir/a.txt", std::string(100000, 'x') + "tail");
    write_file(folder() / "empty.txt", "");
    const fs::path cabinet = make_cabinet(folder(), {"b.txt", "dir/a.txt", "empty.txt"}, GetParam());
    // The memory form reads from a span over this vector, so the vector has to outlive the call.
    const Bytes bytes = read_bytes(cabinet);
    recording_writer from_path;
    recording_writer from_memory;
    const auto by_path = extract_cabinet(get_cabinet_api(), platform::Utf8ToWide(cabinet.string()), from_path);
    const auto by_bytes = extract_cabinet(get_cabinet_api(), std::span<const std::uint8_t>(bytes), from_memory);
    ASSERT_TRUE(by_path.has_value()) << by_path.error().message();
    ASSERT_TRUE(by_bytes.has_value()) << by_bytes.error().message();
    // Both sources must produce the same names, contents and number of finished files.
    for (const recording_writer* writer : {&from_path, &from_memory}) {
        EXPECT_THAT(writer->names, ::testing::ElementsAre(L"b.txt", L"dir\\a.txt", L"empty.txt"));
        EXPECT_THAT(writer->texts, ::testing::ElementsAre("second file", std::string(100000, 'x') + "tail", ""));
        EXPECT_EQ(writer->ended, 3u);
    }
    expect_slot_cleared();
}

// The generator turns the parameter into a readable test name, "stored" for false and "mszip" for
// true.
INSTANTIATE_TEST_SUITE_P(storage, cabinet_reader, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "mszip" : "stored"); });

TEST(cabinet_reader_file, a_bare_name_is_opened_in_the_current_folder) {
    platform::testing::TestMachineRoot root;
    write_file(root.Path() / "a.txt", "here");
    make_cabinet(root.Path(), {"a.txt"}, true, "bare.cab");
    // The current folder belongs to the whole process, so it is remembered here for the way back.
    const fs::path previous = fs::current_path();
    std::error_code error;
    ASSERT_TRUE(platform::SetCurrentDirectory(root.Path(), error)) << error.message();
    const auto result = extract_cabinet(get_cabinet_api(), L"bare.cab");
    // Goes back before the result is checked: a failing ASSERT leaves the test at once, and later
    // tests would then run in this test's folder.
    ASSERT_TRUE(platform::SetCurrentDirectory(previous, error));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(text_of(result.value().at(0)), "here");
}

TEST(cabinet_reader_file, a_cabinet_without_files_is_empty) {
    platform::testing::TestMachineRoot root;
    // A header and nothing else. The bytes not set below stay zero, which means no folders, no
    // files and no flags.
    Bytes header(36, 0);
    header[0] = 'M';
    header[1] = 'S';
    header[2] = 'C';
    header[3] = 'F';
    header[8] = 36;      // cbCabinet
    // The file records would start at 36, exactly where the cabinet ends, which is consistent with
    // a file count of zero.
    header[16] = 36;     // coffFiles
    header[24] = 3;      // version 1.3
    header[25] = 1;
    write_bytes(root.Path() / "empty.cab", header);
    const auto result = extract(root.Path() / "empty.cab");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result.value().empty());
}

TEST(cabinet_reader_file, unavailable_decoder_is_function_not_supported) {
    platform::testing::TestMachineRoot root;
    write_file(root.Path() / "a.txt", "x");
    const fs::path cabinet = make_cabinet(root.Path(), {"a.txt"}, false);
    // A default-made table stands for a machine without the decoder. The error is a generic one,
    // not one of the cabinet category.
    const auto result = extract_cabinet(core_tech::v1::cabinet_api{}, platform::Utf8ToWide(cabinet.string()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::make_error_code(std::errc::function_not_supported));
    core_tech::v1::cabinet_api without_entries;
    // With the module set but no entry points, the table must still count as unavailable; a check
    // of the module alone would let this one through.
    without_entries.module = get_cabinet_api().module;
    const auto partial = extract_cabinet(without_entries, platform::Utf8ToWide(cabinet.string()));
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error(), std::make_error_code(std::errc::function_not_supported));
    expect_slot_cleared();
}

TEST(cabinet_reader_file, the_table_is_built_once_and_available) {
    const auto& api = get_cabinet_api();
    // Comparing addresses shows that both calls return the same object, not equal copies.
    EXPECT_EQ(&api, &get_cabinet_api());
    EXPECT_NE(api.module, nullptr);
}

struct failure_case {
    // Becomes part of the test's name, where GoogleTest allows only letters, digits and
    // underscores.
    const char* name;
    // Turns a valid cabinet (stored "a.txt" and "b.txt") into the case's file.
    std::function<void(Bytes&)> damage;
    int cabinet_code;  // 0: any failure
};

class cabinet_failures : public ::testing::TestWithParam<failure_case> {};

TEST_P(cabinet_failures, refused_cleanly) {
    platform::testing::TestMachineRoot root;
    write_file(root.Path() / "a.txt", "first file");
    write_file(root.Path() / "b.txt", "second file");
    const fs::path cabinet = make_cabinet(root.Path(), {"a.txt", "b.txt"}, true);
    Bytes bytes = read_bytes(cabinet);
    // The cabinet is valid up to this point, so the refusal below can come only from this case's
    // damage.
    GetParam().damage(bytes);
    write_bytes(cabinet, bytes);
    // Counted after the damaged file is written and closed, so the comparison at the end covers
    // the extraction alone.
    const std::size_t descriptors = open_descriptor_count();
    const auto result = extract(cabinet);
    ASSERT_FALSE(result.has_value());
    if (GetParam().cabinet_code != 0) {
        EXPECT_EQ(result.error(), std::error_code(GetParam().cabinet_code, cabinet_category()))
            << result.error().category().name() << " " << result.error().value();
    }
    expect_slot_cleared();
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

// The last value of each case is an FDI error code: 2 not a cabinet, 3 unknown version, 4 corrupt
// cabinet, 6 bad compression type, 11 user abort. Cases with 0 pin no code, only that the
// extraction fails.
INSTANTIATE_TEST_SUITE_P(
    cases, cabinet_failures,
    ::testing::Values(
        failure_case{"not_a_cabinet", [](Bytes& b) { b[0] = 'X'; }, 2},
        failure_case{"shorter_than_a_header", [](Bytes& b) { b.resize(20); }, 2},
        failure_case{"unknown_version", [](Bytes& b) { b[25] = 2; }, 3},
        failure_case{"continued_in_next_cabinet", [](Bytes& b) { b[kFlagsOffset] = 0x02; }, 11},
        failure_case{"continued_from_previous_cabinet", [](Bytes& b) { b[kFlagsOffset] = 0x01; }, 11},
        failure_case{"truncated_data", [](Bytes& b) { b.resize(b.size() - 6); }, 0},
        failure_case{"garbled_data", [](Bytes& b) { for (std::size_t i = b.size() - 12; i < b.size(); ++i) b[i] ^= 0x5A; }, 0},
        failure_case{"announced_size_beyond_the_data",
                     [](Bytes& b) {
                         // A file record starts with its 4-byte size. "first file" has 10 bytes,
                         // so setting the second byte to 0x40 announces 0x400A, or 16,394.
                         const std::size_t record = read_u32(b, kFirstFileOffset);
                         b[record + 1] = 0x40;  // 16 KiB more than the folder holds
                     },
                     0},
        failure_case{"huge_announced_size",
                     [](Bytes& b) {
                         const std::size_t record = read_u32(b, kFirstFileOffset);
                         // Together the four bytes announce 0x7FFFFFFF, the largest signed 32-bit
                         // number, for a file of 10 bytes.
                         b[record] = b[record + 1] = b[record + 2] = 0xFF;
                         b[record + 3] = 0x7F;
                     },
                     4},
        failure_case{"more_blocks_than_the_file_holds",
                     [](Bytes& b) { b[kFolderBlocksOffset] = b[kFolderBlocksOffset + 1] = 0xFF; }, 4},
        failure_case{"file_count_beyond_the_records", [](Bytes& b) { b[kFilesOffset] = 40; }, 0},
        failure_case{"unknown_compression_type", [](Bytes& b) { b[kFolderCompressionOffset] = 7; }, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(cabinet_reader_file, a_missing_file_is_cabinet_not_found) {
    platform::testing::TestMachineRoot root;
    const auto result = extract(root.Path() / "missing.cab");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::error_code(1, cabinet_category()));
    expect_slot_cleared();
}

// Linux can open a folder for reading, so a successful open does not prove there is a file to
// read. A folder must give the same code as a missing cabinet.
TEST(cabinet_reader_file, a_folder_is_not_a_cabinet_file) {
    platform::testing::TestMachineRoot root;
    const auto result = extract(root.Path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::error_code(1, cabinet_category()));
}

// Counts and sums what it is handed, keeping nothing.
class discarding_writer final : public core_tech::v1::cabinet_writer {
public:
    bool begin_file(const std::wstring&, std::uint32_t size) override {
        announced += size;
        return true;
    }
    bool write(const std::uint8_t* data, std::size_t size) override {
        // A 64-bit FNV-1a hash, taken byte by byte across all files. How the data is cut into
        // writes makes no difference to it, while bytes that are lost or out of order change the
        // value.
        for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
        written += size;
        return true;
    }
    bool end_file() override {
        ++files;
        return true;
    }
    // Kept apart from `written`, so the test can compare what begin_file promised with what write
    // delivered.
    std::uint64_t announced = 0;
    std::uint64_t written = 0;
    // The test computes its expected hash from this same start value; the two can only match if
    // both stay equal.
    std::uint64_t hash = 14695981039346656037ull;
    std::size_t files = 0;
};

// Bytes that neither repeat nor compress, so the cabinet is as large as its content.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string text(size, '\0');
    std::uint64_t state = seed;
    for (char& c : text) {
        // A linear congruential step that wraps at 64 bits, which is well defined for unsigned
        // numbers. The same seed gives the same bytes on every run.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the top byte because the low bits of such a generator repeat after short periods,
        // which would make the data compressible.
        c = static_cast<char>(state >> 56);
    }
    return text;
}

class cabinet_streaming : public ::testing::TestWithParam<bool> {};

// A cabinet of 18 MiB streamed through a writer that keeps nothing: the heap the extraction takes stays a small
// fraction of the cabinet, whether it reads the file or bytes the caller holds.
TEST_P(cabinet_streaming, peak_heap_stays_far_below_the_cabinet_size) {
    platform::testing::TestMachineRoot root;
    constexpr std::size_t file_size = 6u * 1024u * 1024u;
    std::uint64_t expected_hash = 14695981039346656037ull;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < 3; ++i) {
        names.push_back("part" + std::to_string(i) + ".bin");
        const std::string content = noise(file_size, i + 1);
        // The hash runs on through the three files in the order of `names`, as the writer's does.
        // The cast matters: where char is signed, bytes of 0x80 and above would be sign-extended
        // and alter the upper bits.
        for (const char c : content) expected_hash = (expected_hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
        write_file(root.Path() / names.back(), content);
    }
    const fs::path cabinet = make_cabinet(root.Path(), names, GetParam());
    const std::uint64_t cabinet_size = fs::file_size(cabinet);
    // Makes sure the data really did not shrink: the cabinet must have at least the 18,874,368
    // bytes of its content, or the heap bound would prove little.
    ASSERT_GT(cabinet_size, 3 * file_size - 1);
    // Loaded before the counter starts, so the caller's copy of the cabinet is not part of the
    // measured peak.
    const Bytes bytes = read_bytes(cabinet);
    // Above the decoder's own buffers (an input buffer and a 32 KiB window) and a read window of the file.
    const std::size_t bound = cabinet_size / 32;

    for (const bool from_file : {true, false}) {
        discarding_writer writer;
        heap_counter::start();
        const auto result = from_file
                                ? extract_cabinet(get_cabinet_api(), platform::Utf8ToWide(cabinet.string()), writer)
                                : extract_cabinet(get_cabinet_api(), std::span<const std::uint8_t>(bytes), writer);
        // Stops counting before the checks, so the strings built for messages do not add to the
        // peak.
        const std::size_t peak = heap_counter::stop();
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(writer.files, 3u);
        EXPECT_EQ(writer.written, 3 * file_size);
        EXPECT_EQ(writer.announced, 3 * file_size);
        EXPECT_EQ(writer.hash, expected_hash);
        EXPECT_LT(peak, bound) << (from_file ? "from the file" : "from memory") << ": peak heap " << peak
                               << " bytes for a cabinet of " << cabinet_size;
        std::printf("%s, %s: peak heap %zu bytes for a cabinet of %llu bytes\n", GetParam() ? "mszip" : "stored",
                    from_file ? "from the file" : "from memory", peak, static_cast<unsigned long long>(cabinet_size));
    }
}

INSTANTIATE_TEST_SUITE_P(storage, cabinet_streaming, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "mszip" : "stored"); });

// 64 bytes whose one file claims to be 576 MiB long: reading them into memory costs what they decode to, not
// what they claim, and the short file is an error, not an entry padded with zeros.
TEST(cabinet_reader_file, a_file_that_claims_more_than_it_holds_costs_only_what_it_decodes) {
    platform::testing::TestMachineRoot root;
    const Bytes claim = {0x4d, 0x53, 0x43, 0x46, 0x00, 0x00, 0x00, 0x00, 0x78, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                         0x00, 0x4c, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x24,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8e, 0x5d, 0xca, 0x4d, 0x53, 0x43, 0x46, 0x00, 0x00, 0x00};
    const fs::path cabinet = root.Path() / "claim.cab";
    write_file(cabinet, std::string(claim.begin(), claim.end()));
    heap_counter::start();
    const auto result = extract_cabinet(get_cabinet_api(), platform::Utf8ToWide(cabinet.string()));
    const std::size_t peak = heap_counter::stop();
    EXPECT_FALSE(result.has_value());
    // 4 MiB, less than a hundredth of the announced size, so reserving the claimed length up front
    // would fail here.
    EXPECT_LT(peak, 4u << 20) << "peak heap " << peak << " bytes";
    std::printf("peak heap %zu bytes for a cabinet of %zu bytes that claims a file of 576 MiB\n", peak, claim.size());
}

// What the writer answers ends the extraction with the code a refusing FDI notification or a failed write gives;
// what it throws never crosses the decoder.
struct writer_refusal {
    const char* name;
    // The steps before the chosen one succeed: with 1, begin_file answers true and the first write
    // refuses.
    int fail_at;  // 0: begin_file, 1: write, 2: end_file
    bool by_throwing;
    int cabinet_code;
};

class refusing_writer final : public core_tech::v1::cabinet_writer {
public:
    explicit refusing_writer(const writer_refusal& refusal) : refusal_(refusal) {}
    bool begin_file(const std::wstring&, std::uint32_t) override { return answer(0); }
    bool write(const std::uint8_t*, std::size_t) override { return answer(1); }
    bool end_file() override { return answer(2); }

private:
    // The one place where the three callbacks decide, so refusing and throwing can be tried at
    // each step with the same class.
    bool answer(int step) {
        if (step != refusal_.fail_at) return true;
        if (refusal_.by_throwing) throw std::runtime_error("writer failure");
        return false;
    }
    writer_refusal refusal_;
};

class cabinet_writer_refusals : public ::testing::TestWithParam<writer_refusal> {};

TEST_P(cabinet_writer_refusals, end_the_extraction_with_a_cabinet_code) {
    platform::testing::TestMachineRoot root;
    // The file must have content, or the cases that fail in write might have no write to fail in.
    write_file(root.Path() / "a.txt", "first file");
    const Bytes bytes = read_bytes(make_cabinet(root.Path(), {"a.txt"}, true));
    refusing_writer writer(GetParam());
    const auto result = extract_cabinet(get_cabinet_api(), std::span<const std::uint8_t>(bytes), writer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::error_code(GetParam().cabinet_code, cabinet_category()))
        << result.error().category().name() << " " << result.error().value();
    expect_slot_cleared();
}

// A failure in begin_file gives 11, user abort; one in write or end_file gives 8, target file.
// Whether the writer returned false or threw makes no difference to the code.
INSTANTIATE_TEST_SUITE_P(
    cases, cabinet_writer_refusals,
    ::testing::Values(writer_refusal{"refused_file", 0, false, 11}, writer_refusal{"throwing_begin", 0, true, 11},
                      writer_refusal{"refused_bytes", 1, false, 8}, writer_refusal{"throwing_write", 1, true, 8},
                      writer_refusal{"refused_end", 2, false, 8}, writer_refusal{"throwing_end", 2, true, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix and every single-byte change of a small cabinet ends in a result, never in a crash or a read
// outside the file (the sanitizer build checks the latter).
TEST(cabinet_reader_file, damaged_cabinets_end_in_a_result) {
    platform::testing::TestMachineRoot root;
    write_file(root.Path() / "a.txt", "first file, a little longer than the others");
    write_file(root.Path() / "b.txt", "second");
    const fs::path cabinet = make_cabinet(root.Path(), {"a.txt", "b.txt"}, true);
    const Bytes original = read_bytes(cabinet);
    const fs::path damaged = root.Path() / "damaged.cab";
    // Runs from the empty file to one byte short of the whole. The full length is left out because
    // that cabinet is valid, while each shorter prefix has to fail.
    for (std::size_t length = 0; length < original.size(); ++length) {
        write_bytes(damaged, Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length)));
        const auto result = extract(damaged);
        EXPECT_FALSE(result.has_value()) << "prefix of " << length << " bytes";
    }
    for (std::size_t at = 0; at < original.size(); ++at) {
        // Three changes per position: the lowest bit, the highest bit and all eight bits.
        for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
            Bytes bytes = original;
            bytes[at] ^= flip;
            write_bytes(damaged, bytes);
            const auto result = extract(damaged);
            // Success is allowed, since a changed byte may leave the cabinet readable, in a name
            // for instance. The entries must then stay within 65,536 bytes, far above the 43 and 6
            // bytes that were packed.
            if (result.has_value()) {
                for (const auto& entry : result.value()) EXPECT_LE(entry.data.size(), 0x10000u) << at;
            }
        }
    }
    expect_slot_cleared();
}

// What one file of a cabinet decodes to, however it was taken. A file that fails is dropped by its writer: only its
// result counts (the decoder reads ahead, so it may fail before it hands on bytes that a block inflated alone gives).
struct decoded_file {
    Bytes bytes;
    int result = 0;
    // Two failures are equal when their codes match, whatever bytes came before: code 8 after 10
    // bytes equals code 8 after none. Successful files must match in their bytes too.
    bool operator==(const decoded_file& other) const {
        return result == other.result && (result != 0 || bytes == other.bytes);
    }
};

// Keeps the bytes; refuses the write that would pass `refuse_after` bytes.
class keeping_sink final : public core_tech::v1::cabinet_sink {
public:
    explicit keeping_sink(std::size_t refuse_after = SIZE_MAX) : refuse_after_(refuse_after) {}
    bool write(const std::uint8_t* data, std::size_t size) override {
        // Written as a subtraction because adding the sizes could wrap around. It cannot go below
        // zero, since write keeps `bytes` within the limit. A write is refused whole: with a limit
        // of 400,000 and 393,216 bytes held, 6,784 are left, so a block of 32,768 is turned away
        // and nothing of it is kept.
        if (size > refuse_after_ - bytes.size()) return false;
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
    Bytes bytes;

private:
    std::size_t refuse_after_;
};

// How the decode thread decodes: with the cabinet's bytes it inflates standalone blocks itself.
enum class threading { none, decoder_only, blocks };

// Every file of the cabinet but the skipped ones, decoded on the caller's thread or through the decode thread with
// a pool of `pool_bytes`; a file the caller skips is left out (the direct way does not decode it at all). A
// refusing sink takes the file `refused` (its first `refuse_after` bytes).
std::vector<decoded_file> decode_all(const Bytes& cabinet, threading how, const std::vector<bool>& skipped = {},
                                     std::size_t pool_bytes = 0, std::size_t refused = SIZE_MAX,
                                     std::size_t refuse_after = 0) {
    core_tech::v1::cabinet_decoder decoder;
    const int opened = decoder.open(get_cabinet_api(), core_tech::v1::cabinet_source::from_memory(cabinet));
    // A cabinet that does not open is reported as a single file with the error code. This happens
    // before any threading, so all ways of decoding give the same list for it.
    if (opened != 0) return {decoded_file{{}, opened}};
    const bool threaded = how != threading::none;
    // Declared after the decoder and therefore destroyed before it, so the thread has ended by the
    // time the decoder goes away. The object is built in the direct case too, but not started. An
    // empty span leaves all decoding to the decoder.
    core_tech::v1::cabinet_decode_thread decoding(
        decoder, how == threading::blocks ? std::span<const std::uint8_t>(cabinet) : std::span<const std::uint8_t>(),
        pool_bytes);
    if (threaded) {
        EXPECT_TRUE(decoding.start());
    }
    std::vector<decoded_file> files;
    for (std::size_t index = 0; index < decoder.files().size(); ++index) {
        // The list may be shorter than the cabinet's file list; files beyond its end are not
        // skipped.
        if (index < skipped.size() && skipped[index]) {
            // The thread works through the files in order, so it has to be told about a skipped
            // one to reach the next. The direct decoder simply gets no call for that index.
            if (threaded) decoding.skip(index);
            continue;
        }
        keeping_sink sink(index == refused ? refuse_after : SIZE_MAX);
        // Must finish before the next line, which moves the bytes out of the sink.
        const int result = threaded ? decoding.extract(index, sink) : decoder.extract(index, sink);
        files.push_back(decoded_file{std::move(sink.bytes), result});
    }
    return files;
}

class cabinet_decode_thread_cases : public ::testing::TestWithParam<bool> {
protected:
    // Small files, an empty one, and files that span many chunks of the pool, in two folders.
    Bytes mixed_cabinet() {
        // Kept in a member so that a test can compare the number of decoded files with the number
        // packed.
        names_ = {"a.txt", "dir/big.bin", "empty.txt", "dir/sub/c.txt", "other.bin", "z.txt"};
        write_file(root_.Path() / names_[0], "first file");
        // Noise does not shrink under MSZIP, so this file fills many chunks in the compressed
        // variant as well as in the stored one.
        write_file(root_.Path() / names_[1], noise(1300000, 7));
        write_file(root_.Path() / names_[2], "");
        write_file(root_.Path() / names_[3], std::string(70000, 'c'));
        write_file(root_.Path() / names_[4], noise(600000, 9));
        write_file(root_.Path() / names_[5], "last");
        return read_bytes(make_cabinet(root_.Path(), names_, GetParam()));
    }

    platform::testing::TestMachineRoot root_;
    std::vector<std::string> names_;
};

// The smallest pool makes the thread wait for the writer again and again; what comes out is what the decoder
// gives on the caller's thread, skipped files or not.
TEST_P(cabinet_decode_thread_cases, gives_what_the_decoder_gives_in_turn) {
    const Bytes cabinet = mixed_cabinet();
    const std::vector<decoded_file> direct = decode_all(cabinet, threading::none);
    // Guards the reference itself: a cabinet that failed to open would give one entry, and the
    // comparisons below could then agree on a failure.
    ASSERT_EQ(direct.size(), names_.size());
    EXPECT_EQ(direct[1].bytes.size(), 1300000u);
    // Leaves out the two large files at positions 1 and 4, so the thread has to get past a lot of
    // data that nobody takes.
    const std::vector<bool> skipped = {false, true, false, false, true, false};
    const std::vector<decoded_file> direct_skipping = decode_all(cabinet, threading::none, skipped);
    for (const threading how : {threading::decoder_only, threading::blocks}) {
        // A pool size of 0 asks for the smallest pool; the other is the default. The pool may
        // change how often the thread waits, but not the result.
        for (const std::size_t pool : {std::size_t{0}, core_tech::v1::cabinet_decode_thread::default_pool_bytes}) {
            EXPECT_EQ(decode_all(cabinet, how, {}, pool), direct) << pool;
        }
        EXPECT_EQ(decode_all(cabinet, how, skipped), direct_skipping);
    }
}

// A sink that refuses bytes fails its file as the decoder would (target_file); the files after it come out whole.
TEST_P(cabinet_decode_thread_cases, a_refused_file_fails_alone) {
    const Bytes cabinet = mixed_cabinet();
    const std::vector<decoded_file> direct = decode_all(cabinet, threading::none);
    for (const threading how : {threading::decoder_only, threading::blocks}) {
        // Refuses file 1 after 400,000 of its 1,300,000 bytes, in the middle of the file, with the
        // smallest pool. The thread then has to drop the rest and go on to the next file.
        const std::vector<decoded_file> refused = decode_all(cabinet, how, {}, 0, 1, 400000);
        // An ASSERT, because the lines below index `refused` by the positions of `direct`.
        ASSERT_EQ(refused.size(), direct.size());
        EXPECT_EQ(refused[1].result, static_cast<int>(core_tech::v1::cabinet_error::target_file));
        EXPECT_LE(refused[1].bytes.size(), 400000u);
        for (std::size_t index = 0; index < direct.size(); ++index) {
            if (index != 1) {
                EXPECT_EQ(refused[index], direct[index]) << index;
            }
        }
    }
}

// A file out of turn is refused; a caller that leaves after the first file ends the thread, which waits on a full
// pool then.
TEST_P(cabinet_decode_thread_cases, leaving_early_or_out_of_turn_ends_cleanly) {
    const Bytes cabinet = mixed_cabinet();
    core_tech::v1::cabinet_decoder decoder;
    ASSERT_EQ(decoder.open(get_cabinet_api(), core_tech::v1::cabinet_source::from_memory(cabinet)), 0);
    // Declared after the decoder so that it is destroyed first, while the decoder it uses still
    // exists.
    core_tech::v1::cabinet_decode_thread decoding(decoder, cabinet, 0);
    ASSERT_TRUE(decoding.start());
    keeping_sink sink;
    // File 0 is due, so asking for file 2 is refused with user_abort. The refusal does not use up
    // the turn: the next call still gets file 0 complete, and the sink has received nothing before
    // that.
    EXPECT_EQ(decoding.extract(2, sink), static_cast<int>(core_tech::v1::cabinet_error::user_abort));
    EXPECT_EQ(decoding.extract(0, sink), 0);
    EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()), "first file");
    // Leaving here joins the thread (the suite's time-out catches a hang).
}

INSTANTIATE_TEST_SUITE_P(storage, cabinet_decode_thread_cases, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "mszip" : "stored"); });

// Every single-byte change of a small cabinet gives the same results file by file through the thread as in turn,
// with and without a skipped file. The positions are split into slices, one test each, so that no single test's
// many thread hand-offs add up past its time-out on a loaded machine.
constexpr std::size_t damaged_cabinet_slices = 8;
// The parameter is the number of the slice, from 0 to 7.
class damaged_cabinet_slice : public ::testing::TestWithParam<std::size_t> {};

TEST_P(damaged_cabinet_slice, fails_the_same_files_through_the_thread) {
    platform::testing::TestMachineRoot root;
    write_file(root.Path() / "a.txt", std::string(40000, 'a') + "first file");
    write_file(root.Path() / "b.txt", "second");
    write_file(root.Path() / "c.txt", noise(3000, 3));
    const Bytes original = read_bytes(make_cabinet(root.Path(), {"a.txt", "b.txt", "c.txt"}, true));
    // Rounds up so that the slices cover every byte. For 100 bytes a slice is 13 long, and the
    // last one starts at 91 and is cut off at 100.
    const std::size_t slice = (original.size() + damaged_cabinet_slices - 1) / damaged_cabinet_slices;
    // For a very small cabinet this can lie past the end: 9 bytes give slices of 2, so slice 5
    // starts at 10 with its end at 9, and the loop does not run.
    const std::size_t first = GetParam() * slice;
    const std::size_t end = std::min(original.size(), first + slice);
    for (std::size_t at = first; at < end; ++at) {
        Bytes bytes = original;
        // Flipping all eight bits changes the byte whatever its value was.
        bytes[at] ^= 0xFF;
        for (const std::vector<bool>& skipped : {std::vector<bool>{}, std::vector<bool>{false, true, false}}) {
            // Computed anew for each skip list, because skipped files are missing from the result.
            // Each call opens its own decoder, so one damaged cabinet leaves no state behind for
            // the next.
            const std::vector<decoded_file> direct = decode_all(bytes, threading::none, skipped);
            for (const threading how : {threading::decoder_only, threading::blocks}) {
                // Stops at the first difference and names the byte and the way of decoding, which
                // is enough to repeat the case.
                ASSERT_EQ(decode_all(bytes, how, skipped), direct)
                    << "byte " << at << ", " << skipped.size() << " skipped, " << static_cast<int>(how);
            }
        }
    }
}

// Range leaves out its end value, so this makes the slices 0 to 7, as many as the division above
// assumes.
INSTANTIATE_TEST_SUITE_P(cabinet_decode_thread, damaged_cabinet_slice,
                         ::testing::Range(std::size_t{0}, damaged_cabinet_slices));

}  // namespace
