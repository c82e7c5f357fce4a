/*
 * Pins down the copy, move and clear rules of ScriptVariable, a value with a type tag and a
 * string, object, number or boolean behind it. A copy duplicates a string but shares an object,
 * while a move hands over the whole content and leaves the source Empty. The invoker of an object
 * is made on the first GetInvoker call and kept in the variable, so whether two copies share it
 * depends on when the copy was taken.
 */
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "JavaScript/JavaScriptHost/tests/ScriptHostTestSupport.h"

#include <gtest/gtest.h>

namespace script_variable_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

TEST(ScriptVariable, CopiesOfAnObjectShareTheInvokerOnceMade) {
    ScriptVariable source = ObjectValue(std::make_shared<RecordingObject>());
    // Taken before any GetInvoker call, so there is no invoker yet that it could share.
    ScriptVariable earlyCopy = source;
    const auto& made = source.GetInvoker();
    ASSERT_TRUE(made);
    ScriptVariable lateCopy = source;
    EXPECT_EQ(lateCopy.GetInvoker(), made);
    // A copy taken before the invoker existed makes its own.
    ASSERT_TRUE(earlyCopy.GetInvoker());
    EXPECT_NE(earlyCopy.GetInvoker(), made);
    // Two different invokers still lead to one and the same object.
    EXPECT_EQ(earlyCopy.GetInvoker()->GetScriptableObject(), source.object);
}

// The value is made through a function pointer, to which a lambda without captures converts, so
// each test builds its own.
struct NoInvokerCase {
    const char* name;
    ScriptVariable (*make)();
};
class ScriptVariableWithoutObject : public ::testing::TestWithParam<NoInvokerCase> {};

TEST_P(ScriptVariableWithoutObject, HasNoInvoker) {
    ScriptVariable value = GetParam().make();
    EXPECT_FALSE(value.GetInvoker());
    // The field is checked too, since asking for an invoker in vain must not leave one behind in
    // the variable.
    EXPECT_FALSE(value.invoker);
}
INSTANTIATE_TEST_SUITE_P(Values, ScriptVariableWithoutObject,
                         ::testing::Values(NoInvokerCase{"Empty", [] { return ScriptVariable(); }},
                                           NoInvokerCase{"String", [] { return StringValue(L"x"); }},
                                           NoInvokerCase{"Bool", [] { return BoolValue(true); }},
                                           NoInvokerCase{"Int", [] { return IntValue(7); }},
                                           NoInvokerCase{"NullObject", [] { return ObjectValue(nullptr); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptVariable, CopyAndAssignmentKeepEachType) {
    const ScriptVariable text = StringValue(L"abc");
    ScriptVariable target = IntValue(5);
    target = text;
    EXPECT_EQ(target.type, ScriptVariableType_String);
    EXPECT_EQ(TextOf(target), L"abc");
    // Different pointers show that each variable owns its own string, so releasing one leaves the
    // other valid.
    EXPECT_NE(target.value.bstrVal, text.value.bstrVal);
    // Assigning over a string has to replace the type and the content together.
    target = BoolValue(true);
    EXPECT_EQ(target.type, ScriptVariableType_Bool);
    EXPECT_TRUE(target.value.boolVal);
    const ScriptVariable number = IntValue(-3);
    ScriptVariable copy(number);
    EXPECT_EQ(copy.type, ScriptVariableType_Int);
    EXPECT_EQ(copy.value.intVal, -3);
}

TEST(ScriptVariable, SelfAssignmentChangesNothing) {
    ScriptVariable value = StringValue(L"same");
    const platform::BSTR before = value.value.bstrVal;
    ScriptVariable& alias = value;
    // The alias hides the self-assignment from compiler warnings. An assignment that released the
    // old string first would then read freed memory.
    value = alias;
    EXPECT_EQ(value.value.bstrVal, before);
    EXPECT_EQ(TextOf(value), L"same");
}

TEST(ScriptVariable, ACopiedStringEndsAtItsFirstNul) {
    const ScriptVariable value = StringValue(std::wstring(L"ab\0cd", 5));
    // The stored length counts all 5 characters. The copy below goes by the terminator instead and
    // keeps the 2 before the NUL.
    EXPECT_EQ(platform::SysStringLen(value.value.bstrVal), 5u);
    const ScriptVariable copy = value;
    EXPECT_EQ(TextOf(copy), L"ab");
}

TEST(ScriptVariable, ClearReleasesAndLeavesEmpty) {
    ScriptVariable empty;
    // Clearing a variable that is already Empty is allowed and changes nothing.
    empty.Clear();
    EXPECT_EQ(empty.type, ScriptVariableType_Empty);
    auto object = std::make_shared<RecordingObject>();
    ScriptVariable value = ObjectValue(object);
    // Makes the invoker so that Clear has two references to give up, its own and the one inside
    // the invoker.
    value.GetInvoker();
    EXPECT_EQ(object.use_count(), 3);  // ours, the value's, the invoker's
    value.Clear();
    EXPECT_EQ(value.type, ScriptVariableType_Empty);
    EXPECT_EQ(object.use_count(), 1);
}

TEST(ScriptVariable, AMoveTakesTheValueWholeAndLeavesTheSourceEmpty) {
    ScriptVariable text = StringValue(std::wstring(L"a\0b", 3));
    ScriptVariable moved(std::move(text));
    EXPECT_EQ(text.type, ScriptVariableType_Empty);
    // All 3 characters survive because the string itself changes hands; a copy would have ended at
    // the NUL after "a".
    EXPECT_EQ(platform::SysStringLen(moved.value.bstrVal), 3u);
    ScriptVariable object = ObjectValue(std::make_shared<RecordingObject>());
    const auto invoker = object.GetInvoker();
    // The target still holds a string here, so this also covers a move onto an occupied variable.
    moved = std::move(object);
    EXPECT_EQ(object.type, ScriptVariableType_Empty);
    EXPECT_FALSE(object.object);
    EXPECT_EQ(moved.type, ScriptVariableType_Object);
    EXPECT_EQ(moved.GetInvoker(), invoker);
}

TEST(ScriptVariable, AnUnknownTypeCopiesAsEmpty) {
    ScriptVariable odd;
    odd.type = static_cast<ScriptVariableType>(9);
    ScriptVariable copy(odd);
    EXPECT_EQ(copy.type, ScriptVariableType_Empty);
    ScriptVariable assigned = IntValue(1);
    assigned = odd;
    EXPECT_EQ(assigned.type, ScriptVariableType_Empty);
    // The tag is put back so that the destructor meets a known type.
    odd.type = ScriptVariableType_Empty;
}

}  // namespace
}  // namespace script_variable_test
