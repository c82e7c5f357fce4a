/*
 * Pins down how the logging settings are read from the registry and what stands in for a value
 * that is absent or has the wrong type. Each test writes values through the fixture's helpers,
 * asks a settings object and, where output matters, compares the captured log lines. The two
 * switches and the product version are driven by tables of cases. The object reads the registry on
 * each call, whereas the internal log flags are process-wide and loaded once, so the test for them
 * has to reset that state itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core_tech/native_registry.h"
#include "etw-logging/detail/global_settings_impl.h"
#include "logging_test_support.h"
#include "platform/registry/NtRegistry.h"

namespace etw_logging::v1 {
namespace {

using testing::logging_fixture;

// Gives the low bytes of value in memory order, so on a little-endian machine 1 with size 4
// becomes 1, 0, 0, 0. The size must not exceed 8, the width of value.
std::vector<std::uint8_t> bytes_of(std::uint64_t value, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    std::memcpy(data.data(), &value, size);
    return data;
}

class global_settings_test : public logging_fixture {};

// A raw value, or nothing when type is 0.
struct raw_value {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// One row for both switches: current goes under the etw key, legacy under the older product key,
// and expected is the answer when both are considered.
struct switch_case {
    const char* name;
    raw_value current;
    raw_value legacy;
    bool expected;
};

class echo_switch : public global_settings_test, public ::testing::WithParamInterface<switch_case> {};

// Writes the same pair under the names of both switches, so one table checks echo_ods and
// unbounded alike. The older value counts only when the new one is absent or cannot be read as a
// number.
TEST_P(echo_switch, new_value_decides_when_readable) {
    const auto& c = GetParam();
    if (c.current.type != 0) set_raw(etw_key_path, L"etw-echo-ods", c.current.type, c.current.data);
    if (c.legacy.type != 0) set_raw(product_key_path, L"rtlogs", c.legacy.type, c.legacy.data);
    if (c.current.type != 0) set_raw(etw_key_path, L"etw-unbounded", c.current.type, c.current.data);
    if (c.legacy.type != 0) set_raw(product_key_path, L"framework-unbounded-logs", c.legacy.type, c.legacy.data);
    global_settings_impl settings;
    EXPECT_EQ(settings.echo_ods(), c.expected) << c.name;
    EXPECT_EQ(settings.unbounded(), c.expected) << c.name;
}

const raw_value dword_0{platform::REG_DWORD, bytes_of(0, 4)};
const raw_value dword_1{platform::REG_DWORD, bytes_of(1, 4)};
// The most significant byte comes first here, so these four bytes are the number 1.
const raw_value dword_big_1{platform::REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}};
const raw_value text_1{platform::REG_SZ, {'1', 0, 0, 0}};
// Holds 1 but in eight bytes. Its case expects false with a legacy 0, which shows that the value
// is passed over and not read as 1.
const raw_value qword_1{platform::REG_QWORD, bytes_of(1, 8)};

// A readable 0 is an answer and hides a legacy 1. A text in the new place is no answer, so there
// the legacy 1 decides. When neither place has a readable number the switch is off.
INSTANTIATE_TEST_SUITE_P(
    cases, echo_switch,
    ::testing::Values(switch_case{"zero_hides_legacy", dword_0, dword_1, false},
                      switch_case{"text_is_unreadable", text_1, dword_1, true},
                      switch_case{"qword_is_unreadable", qword_1, dword_0, false},
                      switch_case{"missing_uses_legacy", {}, dword_1, true},
                      switch_case{"both_missing", {}, {}, false},
                      switch_case{"big_endian_one", dword_big_1, dword_0, true},
                      switch_case{"legacy_unreadable", {}, text_1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The lines must appear in this order, and their number must equal the number of lines logged.
struct version_case {
    const char* name;
    std::optional<std::wstring> version;
    bool legacy;
    std::vector<std::string> lines;
};

class legacy_product : public global_settings_test, public ::testing::WithParamInterface<version_case> {};

// Versions below 1.38 count as legacy, and so does a version that is absent or cannot be parsed.
TEST_P(legacy_product, compares_with_1_38) {
    const auto& c = GetParam();
    if (c.version) set_string(product_key_path, L"version", *c.version);
    global_settings_impl settings;
    // Starts after the settings object is built, so only the output of the version check is
    // counted.
    start_capture();
    EXPECT_EQ(settings.is_legacy_product(), c.legacy);
    const std::string output = stop_capture();
    std::size_t at = 0;
    for (const auto& line : c.lines) {
        // Each search starts where the previous line was found, so lines in the wrong order fail.
        at = output.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << output;
    }
    // One newline per expected line means that nothing else was logged.
    EXPECT_EQ(logging_fixture::count(output, "\n"), c.lines.size()) << output;
}

INSTANTIATE_TEST_SUITE_P(
    cases, legacy_product,
    ::testing::Values(
        version_case{"older_build", L"1.37.9999.0", true, {"] [etw] product version is '1.37.9999.0'\n"}},
        version_case{"first_current", L"1.38.0.0", false, {"] [etw] product version is '1.38.0.0'\n"}},
        version_case{"newer_major", L"2.0.0.0", false, {"] [etw] product version is '2.0.0.0'\n"}},
        version_case{"unparsable", L"abc", true, {"[etw] failed to parse version string 'abc'"}},
        version_case{"missing", std::nullopt, true,
                     {"[etw] failed to read version string", "] [etw] product version is ''\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(global_settings_test, numbers_read_their_values_and_default_to_zero) {
    // Built before the values are written. The later reads must see them, so these numbers may not
    // be cached in the object.
    global_settings_impl settings;
    EXPECT_EQ(settings.size_limit(), 0u);
    EXPECT_EQ(settings.file_size(), 0u);
    EXPECT_EQ(settings.internal_logs(), 0u);
    set_dword(etw_key_path, L"etw-size-limit", 64);
    set_dword(etw_key_path, L"etw-file-size", 16);
    set_dword(etw_key_path, L"etw-internal-logs", 3);
    EXPECT_EQ(settings.size_limit(), 64u);
    EXPECT_EQ(settings.file_size(), 16u);
    EXPECT_EQ(settings.internal_logs(), 3u);
}

TEST_F(global_settings_test, wof_compression_is_one_two_or_zero) {
    global_settings_impl settings;
    EXPECT_EQ(settings.wof_compression(), 0);
    // Only 1 and 2 are accepted. The value 0x101 has the low byte 1, so cutting it to eight bits
    // before the range check would wrongly give 1 instead of 0.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {{1, 1}, {2, 2}, {3, 0}, {0, 0}, {0x101, 0}};
    for (const auto& [stored, expected] : cases) {
        set_dword(etw_key_path, L"etw-wof-compression", stored);
        EXPECT_EQ(settings.wof_compression(), expected) << stored;
    }
    set_raw(etw_key_path, L"etw-wof-compression", platform::REG_SZ, {'1', 0, 0, 0});
    EXPECT_EQ(settings.wof_compression(), 0);
}

TEST_F(global_settings_test, last_prune_time_round_trips_through_a_volatile_key) {
    global_settings_impl settings;
    start_capture();
    EXPECT_EQ(settings.last_prune_time(), 0);
    settings.set_last_prune_time(0x123456789ALL);
    EXPECT_EQ(settings.last_prune_time(), 0x123456789ALL);
    // A negative time has to come back with its sign. This second write also finds the keys
    // already made, so it adds no line to the output counted below.
    settings.set_last_prune_time(-5);
    EXPECT_EQ(settings.last_prune_time(), -5);
    const std::string output = stop_capture();
    // The missing value is silent; each key is announced once, when it is made.
    EXPECT_EQ(count(output, "\n"), 3u) << output;
    for (const char* key : {"'SOFTWARE\\Corvane\\qdx'", "'SOFTWARE\\Corvane\\qdx\\etw'",
                            "'SOFTWARE\\Corvane\\qdx\\etw\\volatile'"}) {
        EXPECT_EQ(count(output, std::string("[etw] created global settings registry key ") + key + "\n"), 1u)
            << key << "\n" << output;
    }

    // Only the last key is volatile: a persistent key cannot be made below it, but can below its parent.
    namespace registry = core_tech::v1::registry;
    // The zero in the middle asks for an ordinary key, one that is not volatile.
    const registry::key_options persistent{platform::KEY_ALL_ACCESS, 0, platform::OBJ_CASE_INSENSITIVE};
    const std::wstring machine = L"\\Registry\\Machine\\";
    const std::wstring below_volatile = machine + volatile_key_path + L"\\child";
    const std::wstring below_etw = machine + etw_key_path + L"\\child";
    EXPECT_FALSE(registry::create_key_path(nullptr, persistent, below_volatile.c_str(), below_volatile.size()));
    EXPECT_TRUE(registry::create_key_path(nullptr, persistent, below_etw.c_str(), below_etw.size()));
}

TEST_F(global_settings_test, last_prune_time_of_another_shape_is_zero_and_logged) {
    global_settings_impl settings;
    // Three ways to be wrong: the right size under another type, a smaller number type, and the
    // right type with no data. All give 0, but unlike an absent value each is logged once.
    const raw_value shapes[] = {{platform::REG_BINARY, bytes_of(7, 8)},
                                {platform::REG_DWORD, bytes_of(7, 4)},
                                {platform::REG_QWORD, {}}};
    for (const auto& shape : shapes) {
        set_raw(volatile_key_path, L"last-prune-time", shape.type, shape.data);
        start_capture();
        EXPECT_EQ(settings.last_prune_time(), 0) << shape.type;
        const std::string output = stop_capture();
        EXPECT_EQ(count(output, "[etw] failed to read last prune time ("), 1u) << output;
    }
}

TEST_F(global_settings_test, internal_log_flags_are_read_once_per_process) {
    // An earlier test in the same process may already have used up the single read, so it is made
    // available again before the first object is built.
    testing::reset_settings_initialised();
    set_dword(etw_key_path, L"etw-internal-logs", 3);
    { global_settings_impl first; }
    EXPECT_TRUE(internal_logs_enabled.load());
    EXPECT_TRUE(stdout_echo_enabled.load());

    set_dword(etw_key_path, L"etw-internal-logs", 0);
    // Building another object does not load the flags again, so both stay on although the registry
    // now says 0. The accessor internal_logs() still reads the registry and returns 0.
    global_settings_impl second;
    EXPECT_TRUE(internal_logs_enabled.load());
    EXPECT_TRUE(stdout_echo_enabled.load());
    EXPECT_EQ(second.internal_logs(), 0u);

    // After the reset the next object loads the stored 0 and turns both flags off, which also
    // leaves them off for the tests that follow.
    testing::reset_settings_initialised();
    global_settings_impl third;
    EXPECT_FALSE(internal_logs_enabled.load());
    EXPECT_FALSE(stdout_echo_enabled.load());
}

}  // namespace
}  // namespace etw_logging::v1
