#include "core_tech/error_category.h"
#include "core_tech/error_context.h"
#include "core_tech/outcome.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace core_tech::v1 {
namespace {

class code_describer final : public deferred_value_describer {
public:
    const char* name() const noexcept override { return "hresult"; }
    std::wstring text(const deferred_value& value) const override {
        return *static_cast<const std::wstring*>(value.state().get()) + L"#" + std::to_wstring(value.code());
    }
};

TEST(ErrorContext, ValuesPrintByAlternative) {
    const code_describer describer;
    struct value_case {
        context_value value;
        std::wstring text;
    };
    const value_case cases[] = {
        {context_value{}, L"{monostate}"},
        {context_value(std::in_place_index<1>, std::int64_t{-5}), L"-5"},
        {context_value(std::in_place_index<1>, std::numeric_limits<std::int64_t>::min()), L"-9223372036854775808"},
        {context_value(std::in_place_index<2>, std::numeric_limits<std::uint64_t>::max()), L"18446744073709551615"},
        {context_value(std::in_place_index<3>, 0.5), L"0.500000"},
        {context_value(std::in_place_index<4>, std::string("a\0b", 3)), std::wstring(L"a\0b", 3)},
        {context_value(std::in_place_index<5>, std::wstring(L"\u00E4\u00F6")), L"\u00E4\u00F6"},
        {context_value(std::in_place_index<6>,
                       deferred_value(std::make_shared<const std::wstring>(L"state"), 0x2a, &describer)),
         L"[hresult:0x2a] state#42"},
    };
    for (const value_case& c : cases) EXPECT_EQ(format_context_value(c.value), c.text) << c.value.index();
}

TEST(ErrorContext, TextListsEntriesInOrder) {
    auto context = make_error_context();
    EXPECT_EQ(format_context_text(context.get()), L"");
    EXPECT_EQ(format_context_text(nullptr, L"suffix"), L"suffix");
    EXPECT_FALSE(context->add("path", {}, std::wstring_view(L"C:\\x")));
    EXPECT_FALSE(context->add("size", {}, std::uint64_t{12}));
    EXPECT_EQ(format_context_text(context.get()), L"\n[0] 'path'='C:\\x'\n[1] 'size'='12'");
    EXPECT_EQ(format_context_text(context.get(), L"!"), L"\n[0] 'path'='C:\\x'\n[1] 'size'='12'!");
}

TEST(ErrorContext, KeysAreCopiedAndStayValidAsTheContextGrows) {
    auto context = make_error_context();
    {
        std::string key = "short";
        (void)context->add(key, {}, std::int64_t{1});
        key.assign("overwritten");
    }
    for (int i = 0; i < 100; ++i) (void)context->add("k" + std::to_string(i), {}, std::int64_t{i});
    EXPECT_EQ(context->entries()[0].key, "short");
    EXPECT_EQ(context->entries()[99].key, "k98");
    EXPECT_EQ(context->entries().size(), 101u);
}

TEST(ErrorContext, CloneIsIndependent) {
    auto context = make_error_context();
    (void)context->add("a", {}, std::string_view("1"));
    auto copy = context->clone();
    ASSERT_NE(copy, nullptr);
    (void)context->add("b", {}, std::string_view("2"));
    context.reset();
    ASSERT_EQ(copy->entries().size(), 1u);
    EXPECT_EQ(copy->entries()[0].key, "a");
    EXPECT_EQ(format_context_text(copy.get()), L"\n[0] 'a'='1'");
}

TEST(ErrorContext, EntryKeepsWhereItWasAdded) {
    outcome_error_type record(make_win32_error(2));
    const auto here = source_location::current();
    record.add_context("file", "x", here);
    ASSERT_NE(record.context(), nullptr);
    EXPECT_EQ(record.context()->entries()[0].where.line, here.line);
    EXPECT_STREQ(record.context()->entries()[0].where.file_name, here.file_name);
    record.add_context("second", "y").add_context("third", "z");
    EXPECT_EQ(record.context()->entries()[1].where.line, here.line + 5) << "the default is the caller's line";
    EXPECT_EQ(record.context()->entries().size(), 3u);
}

}  // namespace
}  // namespace core_tech::v1
