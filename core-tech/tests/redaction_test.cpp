#include "core_tech/redaction.h"

#include <gtest/gtest.h>

namespace redaction_test {
namespace {

struct redaction_case {
    const wchar_t* name;
    bool sensitive;
};

TEST(redaction, sensitive_names_contain_the_markers_in_any_case) {
    const redaction_case cases[] = {
        {L"cloudcfg.cache:token", true}, {L"x.CloudCfg.Cache:y", true}, {L"oobe", true},
        {L"product.OOBE.state", true},   {L"cloudcfg.cache", false},    {L"framework.product_version", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core_tech::v1::is_sensitive_name(c.name), c.sensitive) << c.name;
    }
}

TEST(redaction, loggable_value_hides_only_sensitive_values) {
    EXPECT_EQ(core_tech::v1::loggable_value(L"oobe_done", L"secret"), L"[REDACTED]");
    EXPECT_EQ(core_tech::v1::loggable_value(L"install_date", L"2026"), L"2026");
}

}  // namespace
}  // namespace redaction_test
