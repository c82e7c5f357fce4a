/*
 * Pins down how bracketed names in a text are expanded, when a handler may be registered, and
 * which variables a manager offers after Initialize. A text goes into Substitute and is changed in
 * place: a bare name is looked up among the variables, a name with a colon selects a registered
 * handler that gets the rest, and a name that cannot be resolved turns into !UNKNOWN. Apart from
 * the test of built-in variables, the managers are not initialised, which leaves names such as
 * DATE and FVER free for the tests' own handler.
 */
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/machinefacts/MachineFacts.h"

#include <gtest/gtest.h>

namespace XMLUpdater::v3 {
namespace {

using testing::RecordingLogger;

// Answers "<arguments>" so a test sees exactly which arguments reached the handler.
class EchoSubstitution : public ISubstitution, public CSubstitutionFactorySupport<EchoSubstitution> {
public:
    std::wstring Substitute(const std::wstring& arguments, CSubstitutionManager*) override {
        return L"<" + arguments + L">";
    }
};

struct ExpansionCase {
    const char* name;
    const wchar_t* input;
    const wchar_t* expected;
};

class SubstitutionExpansion : public ::testing::TestWithParam<ExpansionCase> {
protected:
    void SetUp() override {
        // The values are each chosen for a rule: P starts with a bracket, so [P] gives [Q] and
        // then y; R has its bracket later and stays q[Q]; S holds the name of another variable; D
        // brings a colon and a backslash into a handler's arguments.
        manager.SetVariable(L"A", L"x");
        manager.SetVariable(L"P", L"[Q]");
        manager.SetVariable(L"Q", L"y");
        manager.SetVariable(L"R", L"q[Q]");
        manager.SetVariable(L"S", L"Q");
        manager.SetVariable(L"D", L"C:\\a");
        manager.RegisterSubstitution(L"FVER", &EchoSubstitution::Create);
        manager.RegisterSubstitution(L"X", &EchoSubstitution::Create);
    }
    CSubstitutionManager manager;
};

TEST_P(SubstitutionExpansion, ExpandsAsTheRulesSay) {
    std::wstring text = GetParam().input;
    // Substitute returns true for unknown names and unmatched brackets too, so its result does not
    // tell whether a name was resolved.
    EXPECT_TRUE(manager.Substitute(text));
    EXPECT_EQ(text, GetParam().expected);
}

// A closing bracket pairs with the nearest open one before it, so [[S]] becomes [Q] and then y,
// and "[A [A]" keeps its first bracket. The first colon inside a pair splits name from arguments,
// and later ones belong to the arguments: [FVER:C:\a:b] hands over C:\a:b.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstitutionExpansion,
    ::testing::Values(
        ExpansionCase{"Variable", L"a[A]b", L"axb"}, ExpansionCase{"UnknownVariable", L"[B]", L"!UNKNOWN"},
        ExpansionCase{"ValueStartingWithBracketExpandsAgain", L"[P]", L"y"},
        ExpansionCase{"BracketLaterInValueStays", L"[R]", L"q[Q]"},
        ExpansionCase{"NestedNames", L"[[S]]", L"y"},
        ExpansionCase{"HandlerKeepsFurtherColons", L"[FVER:C:\\a:b]", L"<C:\\a:b>"},
        ExpansionCase{"InnerBracketFirst", L"[FVER:[D]\\setup.exe]", L"<C:\\a\\setup.exe>"},
        ExpansionCase{"UnmatchedOpenStays", L"[A", L"[A"}, ExpansionCase{"StrayCloseStays", L"A]", L"A]"},
        ExpansionCase{"UnmatchedOpenBeforePair", L"[A [A]", L"[A x"},
        ExpansionCase{"EmptyName", L"[]", L"!UNKNOWN"}, ExpansionCase{"EmptyArguments", L"[X:]", L"<>"},
        ExpansionCase{"ColonBetweenBrackets", L"[A]:[Q]", L"x:y"},
        ExpansionCase{"UnknownHandler", L"[NOPE:1]", L"!UNKNOWN"},
        ExpansionCase{"NamesAreCaseSensitive", L"[a]", L"!UNKNOWN"},
        ExpansionCase{"NoTrimming", L"[ A]", L"!UNKNOWN"}, ExpansionCase{"PlainText", L"plain", L"plain"}),
    [](const ::testing::TestParamInfo<ExpansionCase>& info) { return std::string(info.param.name); });

TEST(SubstitutionManager, EmptyNameVariableIsFound) {
    CSubstitutionManager manager;
    // An empty name is a valid key; the EmptyName case above yields !UNKNOWN because nothing is
    // set under it there.
    manager.SetVariable(L"", L"empty");
    std::wstring text = L"[]";
    manager.Substitute(text);
    EXPECT_EQ(text, L"empty");
}

TEST(SubstitutionManager, SelfReferenceStopsInsteadOfLooping) {
    CSubstitutionManager manager;
    manager.SetVariable(L"A", L"[A]");
    // Each expansion of [B] leaves two more, so the text would grow without end. The bound is
    // twice the limit, which allows for a text that passes the limit before expansion stops.
    manager.SetVariable(L"B", L"[B][B]");
    std::wstring self = L"[A]";
    EXPECT_TRUE(manager.Substitute(self));
    EXPECT_EQ(self, L"[A]");
    std::wstring doubling = L"[B]";
    EXPECT_TRUE(manager.Substitute(doubling));
    EXPECT_LE(doubling.size(), CSubstitutionManager::kMaximumExpandedLength * 2);
}

TEST(SubstitutionManager, RegistrationRules) {
    platform::testing::TestMachineRoot root;
    auto logger = std::make_shared<RecordingLogger>();
    InstallLogger(logger);
    CSubstitutionManager manager;
    EXPECT_TRUE(manager.RegisterSubstitution(L"DATE", &EchoSubstitution::Create));
    EXPECT_FALSE(manager.RegisterSubstitution(L"DATE", std::make_unique<EchoSubstitution>()));
    EXPECT_TRUE(logger->Contains(L"substitution already exists"));
    EXPECT_FALSE(manager.RegisterSubstitution(nullptr, std::make_unique<EchoSubstitution>()));
    // N is still free, so this refusal and the one for the null factory come from the null pointer
    // and not from a name already taken.
    EXPECT_FALSE(manager.RegisterSubstitution(L"N", std::unique_ptr<ISubstitution>()));
    EXPECT_TRUE(logger->Contains(L"invalid argument"));
    EXPECT_FALSE(manager.RegisterSubstitution(L"N", SubstitutionFactory{nullptr}));
    EXPECT_TRUE(logger->Contains(L"invalid factory"));
    std::wstring text = L"[DATE:z]";
    manager.Substitute(text);
    EXPECT_EQ(text, L"<z>");  // the first registration stays in force
    InstallLogger(nullptr);
}

TEST(SubstitutionManager, BuiltInVariables) {
    platform::testing::TestMachineRoot root;
    CSubstitutionManager manager;
    manager.Initialize();
    std::wstring value;
    ASSERT_TRUE(manager.GetVariable(L"?", value));
    EXPECT_EQ(value, L"0");
    ASSERT_TRUE(manager.GetVariable(L"UPDATER_VERSION", value));
    EXPECT_EQ(value, L"1.1");
    ASSERT_TRUE(manager.GetVariable(L"plat", value));
    EXPECT_EQ(value, L"64");  // the default machine facts describe an x64 machine
    ASSERT_TRUE(manager.GetVariable(L"os", value));
    EXPECT_EQ(value, L"10.0.26100.0");
    ASSERT_TRUE(manager.GetVariable(L".", value));
    ASSERT_FALSE(value.empty());
    // Just the closing slash is checked, not the directory itself; with it, a script can append a
    // file name to [.] directly.
    EXPECT_EQ(value.back(), L'/');
}

struct PlatformCase {
    platform::ProcessorArchitecture architecture;
    const wchar_t* expected;
};

class PlatformType : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformType, FollowsTheNativeMachine) {
    platform::testing::TestMachineRoot root;
    platform::MachineFacts facts;
    // GetPlatformType is static and reads the machine facts, so they have to be in place before
    // the call. The other facts keep their defaults.
    facts.architecture = GetParam().architecture;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    EXPECT_EQ(CSubstitutionManager::GetPlatformType(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Machines, PlatformType,
                         ::testing::Values(PlatformCase{platform::ProcessorArchitecture::X86, L"32"},
                                           PlatformCase{platform::ProcessorArchitecture::X64, L"64"},
                                           PlatformCase{platform::ProcessorArchitecture::Arm, L"ARM"},
                                           PlatformCase{platform::ProcessorArchitecture::Arm64, L"ARM64"}));

}  // namespace
}  // namespace XMLUpdater::v3
