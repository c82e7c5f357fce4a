/*
 * Checks the reading of version information from PE resources, ELF notes, the loaded program and
 * raw version blocks. Most tests build their input with the fixture builders, change one detail,
 * write the file into a test machine root and compare the answer or the error. Calls that ask for
 * texts report twice: a code for the call as a whole and a value or error in each request.
 * Choosing a translation and parsing a dotted version are also tested alone, through tables of
 * cases. Two tests read real files instead, the test program itself and a library of the host.
 */
#include <gtest/gtest.h>

#include "core_tech/error_category.h"
#include "core_tech/image_version_reader.h"
#include "core_tech/version_block.h"
#include "core_tech/version_info.h"
#include "platform/language/UserLanguage.h"
#include "platform/loading/LibraryLoading.h"
#include "platform/process/ProcessInfo.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "version_fixtures.h"

#include <cstring>
#include <functional>
#include <optional>
#include <span>

namespace core_tech::v1 {
namespace version_info_test {
namespace {

using testing::bytes;
using testing::make_pe;
using testing::make_version_block;
using testing::pe_resource;
using testing::version_fixture;

constexpr std::uint16_t rt_version = 16;
constexpr std::uint16_t rt_icon = 3;

std::error_code win32(std::uint32_t code) { return make_win32_error(code); }
std::error_code generic(std::errc code) { return make_generic_error(code); }

// A consistent starting point for the tests: version 10.0.19041.1 in both numeric parts and in the
// text, with one table for US English. Tests copy it and spoil or replace single fields.
version_fixture english_fixture() {
    version_fixture f;
    f.file_version[0] = 10;
    f.file_version[2] = 19041;
    f.file_version[3] = 1;
    f.product_version[0] = 10;
    f.product_version[2] = 19041;
    f.product_version[3] = 1;
    f.tables = {{0x0409, 0x04B0, {{u"ProductVersion", u"10.0.19041.1"}, {u"CompanyName", u"Example"}}}};
    // Names the table above, with the language 0x0409 in the low half and the code page 0x04B0
    // (1200, UTF-16) in the high half. A test that changes the table's language or code page must
    // change this as well if the two are to match.
    f.translations = {0x04B00409};
    return f;
}

// Sets the user's interface language for one test.
class scoped_language {
public:
    explicit scoped_language(const char* lang) { platform::SetLocaleVariablesForTesting({{{"LANG", lang}}}); }
    // Drops the override altogether instead of restoring an earlier one, so two of these objects
    // must not be nested.
    ~scoped_language() { platform::SetLocaleVariablesForTesting(std::nullopt); }
};

class VersionFiles : public ::testing::Test {
protected:
    // Writes the content under the machine root and returns the path in the wide form the version
    // calls take. A second call with the same name replaces the file, which the loops over formats
    // rely on.
    std::wstring put(const char* name, const bytes& content) {
        const auto path = machine_.Path() / name;
        testing::write_file(path, content);
        return platform::Utf8ToWide(path.native());
    }

    platform::testing::TestMachineRoot machine_;
};

TEST_F(VersionFiles, FixedVersionOfAPeResourceComesBackInItsParts) {
    version_fixture f = english_fixture();
    // Flags outside the mask must not be reported: 0x7 with the mask 0x3 comes back as 0x3.
    f.flags_mask = 0x3;
    f.flags = 0x7;
    f.subtype = 9;
    // The four date halves all differ, so swapped halves or swapped words would show in the checks
    // on the date parts.
    f.date_ms = 0x00010002;
    f.date_ls = 0x00030004;
    // PE32+ and PE32 place their data directories at different offsets, so both have to be read.
    for (const bool wide : {true, false}) {
        const std::wstring path = put("app.exe", make_pe({{rt_version, 0, make_version_block(f)}}, wide));
        const auto version = get_file_version(path);
        ASSERT_TRUE(version) << version.error().message();
        EXPECT_EQ(version->file_major, 10);
        EXPECT_EQ(version->file_minor, 0);
        EXPECT_EQ(version->file_build, 19041);
        EXPECT_EQ(version->file_revision, 1);
        EXPECT_EQ(version->product_major, 10);
        EXPECT_EQ(version->product_build, 19041);
        EXPECT_EQ(version->product_revision, 1);
        EXPECT_EQ(version->flags, 0x3u);
        EXPECT_EQ(version->os, 0x40004u);
        EXPECT_EQ(version->type, 1u);
        EXPECT_EQ(version->subtype, 9u);
        EXPECT_EQ(version->date[0], 1);
        EXPECT_EQ(version->date[1], 2);
        EXPECT_EQ(version->date[2], 3);
        EXPECT_EQ(version->date[3], 4);
    }
}

// The content is given as a function, so it is built when its test runs and not while the cases
// are being registered.
struct bad_version_case {
    const char* name;
    std::function<bytes()> make;
    std::error_code expected;
};

class FixedVersionFailures : public VersionFiles, public ::testing::WithParamInterface<bad_version_case> {};

TEST_P(FixedVersionFailures, GiveTheirError) {
    const std::wstring path = put("file.bin", GetParam().make());
    // The file name has no telling extension, so the outcome has to follow from the content alone.
    EXPECT_EQ(get_file_version(path).error(), GetParam().expected) << GetParam().name;
}

// The codes separate similar failures. 1812 means there is no resource data at all, 1813 that
// there are resources or notes but no version among them, and 193 that the file is not a usable
// image. A version block that is found but malformed gives a generic error instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedVersionFailures,
    ::testing::Values(
        bad_version_case{"no_version_resource",
                         [] { return make_pe({{rt_icon, 0, bytes(40, 1)}}); }, win32(1813)},
        bad_version_case{"no_resources_at_all", [] { return make_pe({}); }, win32(1812)},
        bad_version_case{"elf_without_note",
                         [] { return testing::make_elf({{"GNU", 3, bytes(20, 7)}}); }, win32(1813)},
        bad_version_case{"text_file", [] { return bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }, win32(193)},
        bad_version_case{"fixed_part_too_short",
                         [] {
                             version_fixture f = english_fixture();
                             // Four bytes less than the full 52, and the value itself is cut to
                             // match its length field, so the block stays well formed around a
                             // short fixed part.
                             f.fixed_length = 48;
                             return make_pe({{rt_version, 0, make_version_block(f)}});
                         },
                         generic(std::errc::message_size)},
        bad_version_case{"wrong_signature",
                         [] {
                             version_fixture f = english_fixture();
                             f.signature = 0xFEEF04BC;
                             return make_pe({{rt_version, 0, make_version_block(f)}});
                         },
                         generic(std::errc::bad_message)},
        bad_version_case{"pe_cut_inside_the_resource",
                         [] {
                             bytes pe = make_pe({{rt_version, 0, make_version_block(english_fixture())}});
                             // Keeps only the first 16 bytes of the section, which starts at
                             // 0x200, while the headers still announce the full size. It must be
                             // reported as a bad image, not as a missing resource.
                             pe.resize(0x210);
                             return pe;
                         },
                         win32(193)},
        bad_version_case{"pe_header_beyond_the_end",
                         [] {
                             bytes pe(0x40, 0);
                             pe[0] = 'M';
                             pe[1] = 'Z';
                             // Sets the header offset to 0xFFF0, far beyond the 64 bytes of the
                             // file. The reader has to compare it with the file size before
                             // following it.
                             pe[0x3C] = 0xF0;
                             pe[0x3D] = 0xFF;
                             return pe;
                         },
                         win32(193)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VersionFiles, MissingFileIsTheOpenError) {
    // Error 2, file not found, must come through as it is and not be turned into a format error
    // such as 193.
    EXPECT_EQ(get_file_version((machine_.Path() / "missing.exe").wstring()).error(), win32(2));
}

TEST_F(VersionFiles, RequestedStringsAndTheUnknownKind) {
    const std::wstring path = put("app.exe", make_pe({{rt_version, 0, make_version_block(english_fixture())}}));
    version_string_request requests[2];
    requests[0].kind = static_cast<std::uint32_t>(version_string_kind::product_version);
    // 42 is no known kind. It must fail in its own request only, while the call succeeds and the
    // other request is still answered.
    requests[1].kind = 42;
    ASSERT_EQ(get_file_version_strings(path.c_str(), path.size(), requests, 2), success_code());
    ASSERT_TRUE(requests[0].value);
    EXPECT_EQ(*requests[0].value, L"10.0.19041.1");
    EXPECT_EQ(requests[1].value.error(), generic(std::errc::no_message_available));
}

TEST_F(VersionFiles, NoRequestsSucceedWithoutReadingTheFile) {
    // The file does not exist, so success shows that the empty request list is noticed before any
    // attempt to open it.
    const std::wstring path = (machine_.Path() / "missing.exe").wstring();
    EXPECT_EQ(get_file_version_strings(path.c_str(), path.size(), nullptr, 0), success_code());
}

TEST_F(VersionFiles, DefaultLanguageOutranksTheUserLanguage) {
    scoped_language german("de_DE.UTF-8");
    version_fixture f = english_fixture();
    // The German table stands first and fits the user's language, but the translation list names
    // only the English one, 0x0409 with 0x04E4 (1252). The English text must be chosen.
    f.tables = {{0x0407, 0x04B0, {{u"ProductName", u"Deutsch"}}}, {0x0409, 0x04E4, {{u"ProductName", u"English"}}}};
    f.translations = {0x04E40409};
    const std::wstring path = put("app.exe", make_pe({{rt_version, 0, make_version_block(f)}}));
    version_string_request request;
    request.kind = static_cast<std::uint32_t>(version_string_kind::product_name);
    ASSERT_EQ(get_file_version_strings(path.c_str(), path.size(), &request, 1), success_code());
    ASSERT_TRUE(request.value);
    EXPECT_EQ(*request.value, L"English");
}

TEST_F(VersionFiles, WithoutStringTablesTheLocalisedResourceIsTried) {
    version_fixture neutral = english_fixture();
    // Only the string tables go; the fixed part and the translation list stay, so the first
    // resource is valid but has no text to offer.
    neutral.tables.clear();
    version_fixture german = english_fixture();
    german.tables = {{0x0407, 0x04B0, {{u"ProductVersion", u"7.0"}}}};
    scoped_language language("de_DE.UTF-8");
    // Two version resources in one file, told apart by language id: the neutral one has no tables,
    // so the text can come only from the German one.
    const std::wstring path = put("app.exe", make_pe({{rt_version, 0, make_version_block(neutral)},
                                                       {rt_version, 0x0407, make_version_block(german)}}));
    version_string_request request;
    request.kind = static_cast<std::uint32_t>(version_string_kind::product_version);
    ASSERT_EQ(get_file_version_strings(path.c_str(), path.size(), &request, 1), success_code());
    ASSERT_TRUE(request.value);
    EXPECT_EQ(*request.value, L"7.0");

    // Without a localised resource to fall back on, the call as a whole fails, and not merely the
    // single request.
    const std::wstring bare = put("bare.exe", make_pe({{rt_version, 0, make_version_block(neutral)}}));
    EXPECT_EQ(get_file_version_strings(bare.c_str(), bare.size(), &request, 1),
              generic(std::errc::no_message_available));
}

TEST_F(VersionFiles, ElfNoteGivesFixedAndTextParts) {
    // The product and file versions differ, and the file version has only three parts, so mixing
    // up the two or demanding four parts would be noticed.
    const bytes descriptor =
        testing::note_descriptor({{"ProductVersion", "2.5.0.7"}, {"FileVersion", "2.5.1"}, {"ProductName", "QDX"}});
    for (const bool wide : {true, false}) {
        for (const bool in_section : {false, true}) {
            // The foreign "GNU" note comes first, so the reader must step over it with the right
            // padding to reach the one it wants. The loops cover both word sizes, with the note
            // reachable through a segment or only through a section.
            const std::wstring path =
                put("tool", testing::make_elf({{"GNU", 3, bytes(20, 7)}, {"QDX", 1, descriptor}}, wide, in_section));
            const auto version = get_file_version(path);
            ASSERT_TRUE(version) << version.error().message() << " wide " << wide << " section " << in_section;
            EXPECT_EQ(version->product_major, 2);
            EXPECT_EQ(version->product_minor, 5);
            EXPECT_EQ(version->product_revision, 7);
            EXPECT_EQ(version->file_build, 1);
            // The builder's default ELF type is 3, a shared object, which must be reported as a
            // DLL.
            EXPECT_EQ(version->type, VFT_DLL);
            version_string_request requests[2];
            requests[0].kind = static_cast<std::uint32_t>(version_string_kind::product_version);
            requests[1].kind = static_cast<std::uint32_t>(version_string_kind::product_name);
            ASSERT_EQ(get_file_version_strings(path.c_str(), path.size(), requests, 2), success_code());
            EXPECT_EQ(requests[0].value.value(), L"2.5.0.7");
            EXPECT_EQ(requests[1].value.value(), L"QDX");
        }
    }
}

TEST_F(VersionFiles, ElfNotesThatDoNotFitAreNotRead) {
    bytes elf = testing::make_elf({{"QDX", 1, testing::note_descriptor({{"ProductVersion", "1.2"}})}});
    // The note's descriptor size now reaches past its segment.
    const std::size_t note = 64 + 56;
    // These are the low bytes of the descriptor size, at offset 4 of the note. The size grows from
    // 19 to 0xFFFF, so the note no longer fits and must count as absent.
    elf[note + 4] = 0xFF;
    elf[note + 5] = 0xFF;
    EXPECT_EQ(get_file_version(put("damaged", elf)).error(), win32(1813));
    // The owner is right but the type is 2 instead of 1, so both have to match before a note is
    // accepted.
    bytes other = testing::make_elf({{"QDX", 2, testing::note_descriptor({{"ProductVersion", "1.2"}})}});
    EXPECT_EQ(get_file_version(put("other_type", other)).error(), win32(1813));
}

TEST(VersionNote, ThisProgramCarriesTheBuildsNote) {
    // Reads the test program's own file, so this test depends on the build having put the version
    // note into the executable.
    const std::wstring path = platform::Utf8ToWide(platform::CurrentExecutablePath().native());
    version_string_request requests[3];
    requests[0].kind = static_cast<std::uint32_t>(version_string_kind::product_version);
    requests[1].kind = static_cast<std::uint32_t>(version_string_kind::original_filename);
    requests[2].kind = static_cast<std::uint32_t>(version_string_kind::product_name);
    ASSERT_EQ(get_file_version_strings(path.c_str(), path.size(), requests, 3), success_code());
    ASSERT_TRUE(requests[0].value);
    std::uint32_t ms = 0;
    std::uint32_t ls = 0;
    // The version number changes between builds, so the test checks that the text parses and later
    // compares its parts with the numeric version, without fixing a value.
    ASSERT_TRUE(parse_four_part_version(*requests[0].value, ms, ls)) << platform::WideToUtf8(*requests[0].value);
    // The note records the name given at build time, so the test fails if the executable is
    // renamed afterwards.
    EXPECT_EQ(requests[1].value.value(), platform::Utf8ToWide(platform::CurrentExecutablePath().filename().native()));
    EXPECT_EQ(requests[2].value.value(), L"QDX");

    const auto version = get_file_version(path);
    ASSERT_TRUE(version);
    // The first part is the high half of the first number and the fourth part the low half of the
    // second, as in the fixed version data.
    EXPECT_EQ(version->product_major, ms >> 16);
    EXPECT_EQ(version->product_revision, ls & 0xFFFF);
    EXPECT_EQ(version->type, VFT_APP);

    // The loaded image answers the same as the file.
    version_string_request loaded;
    // A null module stands for the running program, so this answer must equal the one read from
    // its file.
    loaded.kind = requests[0].kind;
    ASSERT_EQ(get_module_version_string(nullptr, &loaded, 1), success_code());
    EXPECT_EQ(loaded.value.value(), *requests[0].value);
}

TEST(VersionNote, ASystemLibraryHasNone) {
    const auto library = testing::spare_system_library();
    if (library.empty()) GTEST_SKIP() << "no spare system library on this machine";
    // The library is a valid ELF file, so the expected error is 1813, no version found, and not
    // 193.
    EXPECT_EQ(get_file_version(platform::Utf8ToWide(library.native())).error(), win32(1813));
}

// --- version blocks ---

TEST(VersionBlock, OwnWriterAndQueriesAgree) {
    version_block_contents contents;
    contents.fixed.product_version_ms = 0x00030002;
    contents.language = 0x0407;
    contents.code_page = 1252;
    // The texts leave ASCII on purpose: the last character lies beyond U+FFFF and takes two units
    // in UTF-16, so lengths and conversion must both cope with a surrogate pair.
    contents.strings = {{L"ProductVersion", L"3.2"}, {L"Comments", L""}, {L"FileDescription", L"\u00e9t\u00e9 \U0001F600"}};
    const std::vector<std::byte> block = build_version_block(contents);
    const void* value = nullptr;
    std::uint32_t length = 0;
    ASSERT_TRUE(ver_query_value(block.data(), block.size(), L"\\", &value, &length));
    EXPECT_EQ(length, fixed_file_info_bytes);
    // The path is spelled with other capitals than the key in the block, as these queries ignore
    // case.
    ASSERT_TRUE(ver_query_value(block.data(), block.size(), L"\\varfileinfo\\TRANSLATION", &value, &length));
    ASSERT_EQ(length, 4u);
    std::uint32_t pair = 0;
    // Copied out with memcpy, so nothing is assumed about the alignment of the returned pointer.
    std::memcpy(&pair, value, 4);
    // The code page 1252 is 0x04E4 and forms the high half, the language 0x0407 the low half.
    EXPECT_EQ(pair, 0x04E40407u);

    const translation chosen{0x0407, 1252};
    EXPECT_EQ(query_version_string(block.data(), block.size(), chosen, L"ProductVersion").value(), L"3.2");
    EXPECT_EQ(query_version_string(block.data(), block.size(), chosen, L"Comments").value(), L"");
    EXPECT_EQ(query_version_string(block.data(), block.size(), chosen, L"FileDescription").value(),
              L"\u00e9t\u00e9 \U0001F600");
    // Two ways to miss: a name that was not written into an existing table, and below it a
    // translation that has no table.
    EXPECT_EQ(query_version_string(block.data(), block.size(), chosen, L"SpecialBuild").error(),
              generic(std::errc::no_message_available));
    EXPECT_EQ(query_version_string(block.data(), block.size(), translation{0x0409, 1200}, L"ProductVersion").error(),
              generic(std::errc::no_message_available));
}

TEST(VersionBlock, ACutBlockIsNeverReadPastItsSize) {
    const bytes full = make_version_block(english_fixture());
    // Tries each length short of the full block, so a cut falls once at every position, inside
    // headers, keys, padding and values alike.
    for (std::size_t size = 0; size < full.size(); ++size) {
        // A copy of exactly `size` bytes: any read past it is caught by the sanitizer builds.
        std::vector<std::byte> cut(size);
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size != 0) std::memcpy(cut.data(), full.data(), size);
        version_string_request request;
        request.kind = static_cast<std::uint32_t>(version_string_kind::product_version);
        (void)version_strings_from_block(cut.data(), cut.size(), &request, 1);
        const void* value = nullptr;
        std::uint32_t length = 0;
        // A cut block may answer or fail; both are accepted. If it does answer, the value must end
        // inside the copy, and as the length counts UTF-16 units it is doubled to get bytes.
        if (ver_query_value(cut.data(), cut.size(), L"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length)) {
            EXPECT_LE(static_cast<const std::byte*>(value) + length * 2, cut.data() + cut.size());
        }
    }
}

TEST(VersionBlock, StringFileInfoIsMatchedWithItsCase) {
    version_fixture f = english_fixture();
    bytes block = make_version_block(f);
    // Rename "StringFileInfo" to "stringFileInfo": the table walk compares exactly.
    for (std::size_t i = 0; i + 28 <= block.size(); i += 2) {
        // Each character takes two bytes, so the letters S, t, r, i are compared at every second
        // byte, and the F of "File" is the seventh unit, at byte 12. Only the first match is
        // changed.
        if (block[i] == 'S' && block[i + 2] == 't' && block[i + 4] == 'r' && block[i + 6] == 'i' && block[i + 12] == 'F') {
            block[i] = 's';
            break;
        }
    }
    version_string_request request;
    request.kind = static_cast<std::uint32_t>(version_string_kind::product_version);
    // The block is otherwise intact, so the missing text can come only from the changed letter.
    // Path queries ignore case, but this walk must not.
    EXPECT_EQ(version_strings_from_block(reinterpret_cast<const std::byte*>(block.data()), block.size(), &request, 1),
              generic(std::errc::no_message_available));
}

// The expected value is an index into the list of translations, not a language.
struct choice_case {
    const char* name;
    std::vector<translation> translations;
    std::uint16_t default_language;
    std::uint16_t user_language;
    std::size_t expected;
};

class TranslationChoice : public ::testing::TestWithParam<choice_case> {};

TEST_P(TranslationChoice, LowestScoreWins) {
    const choice_case& c = GetParam();
    EXPECT_EQ(detail::choose_translation(c.translations, c.default_language, c.user_language), c.expected) << c.name;
}

// The default language is 0x0409 and the user's 0x0407 in each case. The ranking is default, same
// primary language as the default, user, same primary as the user, neutral, then the rest. Primary
// languages are the low ten bits, so 0x0809 counts as a relative of 0x0409. The code page decides
// only between equal languages: the first case picks 1252 over 1200 for the better language. All
// but the last case expect index 1, so simply taking the first entry would fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranslationChoice,
    ::testing::Values(
        choice_case{"default_beats_user_even_with_ansi_code_page", {{0x0407, 1200}, {0x0409, 1252}}, 0x0409, 0x0407, 1},
        choice_case{"same_primary_as_default", {{0x0407, 1200}, {0x0809, 1200}}, 0x0409, 0x0407, 1},
        choice_case{"user_language_next", {{0x040C, 1200}, {0x0407, 1200}}, 0x0409, 0x0407, 1},
        choice_case{"user_primary_language", {{0x040C, 1200}, {0x0807, 1200}}, 0x0409, 0x0407, 1},
        choice_case{"neutral_before_others", {{0x040C, 1200}, {0x0000, 1252}}, 0x0409, 0x0407, 1},
        choice_case{"unicode_breaks_a_tie", {{0x0409, 1252}, {0x0409, 1200}}, 0x0409, 0x0407, 1},
        choice_case{"earlier_wins_a_full_tie", {{0x040C, 1200}, {0x0410, 1200}}, 0x0409, 0x0407, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct four_part_case {
    const wchar_t* text;
    bool valid;
    std::uint32_t ms;
    std::uint32_t ls;
};

class FourPartVersion : public ::testing::TestWithParam<four_part_case> {};

TEST_P(FourPartVersion, Parses) {
    // Start values that no valid case expects, so a parser that succeeds without writing its
    // results is caught. After a failure the outputs are not checked, and callers should not rely
    // on them.
    std::uint32_t ms = 0xDEAD;
    std::uint32_t ls = 0xBEEF;
    EXPECT_EQ(parse_four_part_version(GetParam().text, ms, ls), GetParam().valid);
    if (GetParam().valid) {
        EXPECT_EQ(ms, GetParam().ms);
        EXPECT_EQ(ls, GetParam().ls);
    }
}

// Each pair of parts is packed into one number: 19041 is 0x4A61, so "19041.1" gives 0x4A610001.
// Missing parts count as zero, as "1.2" shows. 65535 is the largest part that fits in 16 bits, so
// 65536 is refused instead of wrapping to 0. Empty parts, a fifth part and trailing text make the
// whole string invalid.
INSTANTIATE_TEST_SUITE_P(Cases, FourPartVersion,
                         ::testing::Values(four_part_case{L"10.0.19041.1", true, 0x000A0000, 0x4A610001},
                                           four_part_case{L"1.2", true, 0x00010002, 0},
                                           four_part_case{L"65535.0.0.65535", true, 0xFFFF0000, 0x0000FFFF},
                                           four_part_case{L"65536", false, 0, 0},
                                           four_part_case{L"1.2.3.4.5", false, 0, 0},
                                           four_part_case{L"1..2", false, 0, 0},
                                           four_part_case{L"1.2.", false, 0, 0},
                                           four_part_case{L"", false, 0, 0},
                                           four_part_case{L"1.2-beta", false, 0, 0}));

}  // namespace
}  // namespace version_info_test
}  // namespace core_tech::v1
