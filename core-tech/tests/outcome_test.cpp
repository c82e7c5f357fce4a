#include "core_tech/error_category.h"
#include "core_tech/error_context.h"
#include "core_tech/outcome.h"
#include "core_tech/testing/assertion_sink_override.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace core_tech::v1 {
namespace {

using ::testing::HasSubstr;

// A context that counts how many of its kind are alive, and whose clone can be made to fail.
class counting_context final : public error_context_interface {
public:
    static inline int alive = 0;
    static inline bool fail_clone = false;

    counting_context() { ++alive; }
    ~counting_context() override { --alive; }

    std::span<context_entry> entries() noexcept override { return {}; }
    std::span<const context_entry> entries() const noexcept override { return {}; }
    std::error_code add(std::string_view, source_location, deferred_value) noexcept override { return {}; }
    std::error_code add(std::string_view, source_location, double) noexcept override { return {}; }
    std::error_code add(std::string_view, source_location, std::uint64_t) noexcept override { return {}; }
    std::error_code add(std::string_view, source_location, std::int64_t) noexcept override { return {}; }
    std::error_code add(std::string_view, source_location, std::wstring&&) noexcept override { return {}; }
    std::error_code add(std::string_view, source_location, std::wstring_view) noexcept override { return {}; }
    std::error_code add(std::string_view, source_location, std::string&&) noexcept override { return {}; }
    std::error_code add(std::string_view, source_location, std::string_view) noexcept override { return {}; }
    std::unique_ptr<error_context_interface> clone() const noexcept override {
        if (fail_clone) return nullptr;
        return std::make_unique<counting_context>();
    }
};

class OutcomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        counting_context::alive = 0;
        counting_context::fail_clone = false;
    }
    void TearDown() override { EXPECT_EQ(counting_context::alive, 0) << "a context leaked or was deleted twice"; }

    static outcome_error_type error_with_counting_context(int code) {
        return outcome_error_type(make_win32_error(static_cast<std::uint32_t>(code)),
                                  std::make_unique<counting_context>());
    }
};

// A value whose destructions are counted.
struct tracked {
    static inline int destroyed = 0;
    int id = 0;
    explicit tracked(int i) : id(i) {}
    tracked(const tracked&) = default;
    tracked(tracked&& other) noexcept : id(other.id) {}
    tracked& operator=(const tracked&) = default;
    tracked& operator=(tracked&&) = default;
    ~tracked() { ++destroyed; }
};

TEST_F(OutcomeTest, ValueStateReportsSuccessInTheSystemCategory) {
    outcome<int> result = 42;
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(result.state(), detail::outcome_has_value);
    EXPECT_EQ(*result, 42);
    const std::error_code error = result.error();
    EXPECT_EQ(error.value(), 0);
    EXPECT_EQ(&error.category(), &std::system_category());
    EXPECT_FALSE(error) << "a value outcome must read as success";
}

TEST_F(OutcomeTest, ErrorStateKeepsCodeAndCategory) {
    outcome<std::wstring> result = make_ntstatus_error(0xC0000034u);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(result.state(), detail::outcome_has_error);
    EXPECT_EQ(static_cast<std::uint32_t>(result.error().value()), 0xC0000034u);
    EXPECT_EQ(&result.error().category(), &ntstatus_category());
}

TEST_F(OutcomeTest, VoidOutcomeIsSuccessByDefault) {
    outcome<void> ok;
    EXPECT_TRUE(ok.has_value());
    EXPECT_NO_THROW(ok.value());
    outcome<void> failed = make_generic_error(std::errc::invalid_argument);
    EXPECT_EQ(failed.error(), std::errc::invalid_argument);
    EXPECT_THROW(failed.value(), std::system_error);
}

TEST_F(OutcomeTest, ValueAccessOfAnErrorWithoutContextThrowsTheCategoryMessageAlone) {
    outcome<std::string> result = make_win32_error(5);
    try {
        (void)result.value();
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_win32_error(5));
        EXPECT_EQ(std::string(e.what()), win32_category().message(5));
    }
}

TEST_F(OutcomeTest, ValueAccessOfAnErrorWithContextPutsTheContextTextFirst) {
    outcome_error_type record(make_win32_error(5));
    record.add_context("path", "C:\\x");
    outcome<int> result(std::move(record));
    try {
        (void)*result;
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "\n[0] 'path'='C:\\x': " + win32_category().message(5));
    }
}

TEST_F(OutcomeTest, ThrownContextTextHasNonAsciiAsBlanks) {
    outcome_error_type record(make_generic_error(std::errc::invalid_argument));
    record.add_context("name", "\xC3\xA4x");  // "äx": one wide character above 0x7F
    outcome<int> result(std::move(record));
    try {
        (void)result.value();
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("\n[0] 'name'=' x': "));
    }
}

TEST_F(OutcomeTest, MovingAnErrorTakesTheContextAndDeletesItOnce) {
    {
        outcome<int> source(error_with_counting_context(5));
        ASSERT_NE(source.error_record().context(), nullptr);
        outcome<int> target(std::move(source));
        EXPECT_EQ(source.error(), make_win32_error(5)) << "the source keeps code and category";
        EXPECT_EQ(source.error_record().context(), nullptr);
        EXPECT_NE(target.error_record().context(), nullptr);
        EXPECT_EQ(counting_context::alive, 1);
    }
    EXPECT_EQ(counting_context::alive, 0);
}

TEST_F(OutcomeTest, CopyingAnErrorClonesTheContext) {
    outcome<int> source(error_with_counting_context(5));
    outcome<int> copy(source);
    EXPECT_EQ(counting_context::alive, 2);
    EXPECT_NE(copy.error_record().context(), source.error_record().context());
    counting_context::fail_clone = true;
    outcome<int> second(source);
    EXPECT_EQ(second.error_record().context(), nullptr) << "a failed clone leaves the copy without context";
    EXPECT_EQ(second.error(), make_win32_error(5));
}

TEST_F(OutcomeTest, ValueOverErrorDeletesTheOldContext) {
    outcome<int> target(error_with_counting_context(5));
    target = outcome<int>(7);
    EXPECT_EQ(counting_context::alive, 0);
    EXPECT_EQ(*target, 7);
}

TEST_F(OutcomeTest, ErrorOverErrorReplacesTheContextInPlace) {
    outcome<int> target(error_with_counting_context(5));
    target = outcome<int>(error_with_counting_context(6));
    EXPECT_EQ(counting_context::alive, 1);
    EXPECT_EQ(target.error(), make_win32_error(6));
}

TEST_F(OutcomeTest, ErrorOverValueDestroysTheOldValue) {
    tracked::destroyed = 0;
    {
        outcome<tracked> target(std::in_place, 1);
        target = outcome<tracked>(make_win32_error(2));
        EXPECT_EQ(tracked::destroyed, 1);
        EXPECT_FALSE(target.has_value());
    }
    EXPECT_EQ(tracked::destroyed, 1) << "the error state destroys no value";
}

TEST_F(OutcomeTest, StringValueIsMovedIn) {
    std::wstring text = L"moved";
    outcome<std::wstring> result(std::move(text));
    EXPECT_EQ(*result, L"moved");
    EXPECT_TRUE(text.empty());
}

// A value whose move construction throws on demand.
struct throwing_move {
    static inline bool fail = false;
    throwing_move() = default;
    throwing_move(const throwing_move&) = default;
    throwing_move(throwing_move&&) {
        if (fail) throw std::runtime_error("move failed");
    }
    throwing_move& operator=(const throwing_move&) = default;
    throwing_move& operator=(throwing_move&&) = default;
};

void print_assertion(const assertion_record* record, int kind) {
    std::fprintf(stderr, "sink kind=%d file=%s line=%d expr=%s\n", kind, record->source_file, record->line,
                 record->expression);
}

TEST_F(OutcomeTest, ConstructionThatThrowsLeavesTheOutcomeEmptyAndAccessAsserts) {
    throwing_move::fail = false;
    outcome<throwing_move> target(make_win32_error(5));
    outcome<throwing_move> source(std::in_place);
    throwing_move::fail = true;
    EXPECT_THROW(target = std::move(source), std::runtime_error);
    EXPECT_EQ(target.state(), detail::outcome_empty);
    EXPECT_FALSE(target.error()) << "error() never asserts";
    EXPECT_DEATH(
        {
            testing::exchange_assertion_sink(&print_assertion);
            (void)target.value();
        },
        "sink kind=2 file=outcome line=663 expr=m_has_value == detail::outcome_has_error");
    EXPECT_DEATH(
        {
            testing::exchange_assertion_sink(&print_assertion);
            (void)std::move(target).value();
        },
        "sink kind=2 file=outcome line=707");
    throwing_move::fail = false;
}

TEST_F(OutcomeTest, ErrorRecordOfAValueOutcomeAsserts) {
    outcome<int> result = 1;
    EXPECT_DEATH(
        {
            testing::exchange_assertion_sink(&print_assertion);
            (void)result.error_record();
        },
        "expr=m_has_value == detail::outcome_has_error");
}

TEST_F(OutcomeTest, AllocateBufferGivesABlock) {
    auto block = allocate_buffer(64);
    ASSERT_TRUE(block.has_value());
    EXPECT_NE(block->get(), nullptr);
}

TEST_F(OutcomeTest, AllocateBufferThatCannotBeSatisfiedIsGenericTwelveWithoutException) {
    auto block = allocate_buffer(static_cast<std::size_t>(-1) / 2);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error().value(), 12);
    EXPECT_EQ(&block.error().category(), &std::generic_category());
    EXPECT_EQ(block.error_record().context(), nullptr);
}

TEST_F(OutcomeTest, ErrorRecordIsThreeWords) {
    EXPECT_EQ(sizeof(outcome_error_type), 3 * sizeof(void*));
    EXPECT_EQ(sizeof(outcome<void*>), 4 * sizeof(void*)) << "the state byte follows the storage";
}

}  // namespace
}  // namespace core_tech::v1
