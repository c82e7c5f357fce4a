/*
 * Checks that the narrow and the wide description of an engine error code carry the same text, and
 * that codes without a description of their own share one fallback text.
 */
#include "JavaScript/JavaScriptHost/JsErrorCode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

namespace js_error_code_test {
namespace {

using namespace Corvane::Script;

struct TextCase {
    std::uint32_t code;
    const char* text;
};

class JsErrorCodeTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsErrorCodeTexts, WideAndNarrowTextsAgree) {
    const TextCase& c = GetParam();
    const auto code = static_cast<JsErrorCode>(c.code);
    EXPECT_STREQ(JsErrorCodeText(code), c.text);
    const std::string narrow(c.text);
    // Widens the expected text character by character, which is correct because the texts are
    // plain ASCII.
    EXPECT_EQ(std::wstring(GetJsErrorDescription(code)), std::wstring(narrow.begin(), narrow.end()));
}

// The last three codes have no text of their own: 0x10013 and 0x10014 share their upper digits
// with known codes such as 0x10003, and 0x12345 lies further off. All three must give the
// fallback.
INSTANTIATE_TEST_SUITE_P(
    Codes, JsErrorCodeTexts,
    ::testing::Values(TextCase{0x0, "Success error code."},
                      TextCase{0x10003, "The hosting API requires that a context be current, but there is no current "
                                        "context."},
                      TextCase{0x10006, "A hosting API was called on the wrong thread."},
                      TextCase{0x30002, "JavaScript failed to compile."},
                      TextCase{0x40001, "A fatal error in the engine has occurred."},
                      TextCase{0x10013, "Unknown/invalid JsErrorCode value."},
                      TextCase{0x10014, "Unknown/invalid JsErrorCode value."},
                      TextCase{0x12345, "Unknown/invalid JsErrorCode value."}));

}  // namespace
}  // namespace js_error_code_test
