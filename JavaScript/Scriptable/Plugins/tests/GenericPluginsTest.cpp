#include "JavaScript/Scriptable/Plugins/GenericPlugins.h"
#include "JavaScript/Scriptable/Plugins/tests/PluginTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

namespace generic_plugins_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;

TEST(GenericPlugins, TheFactoryMakesEachByNameAndSharesOnlyTheContextStore) {
    platform::testing::TestMachineRoot root;
    TestEnvironmentFactory environment;
    auto factory = std::make_shared<CPluginFactory>(environment);
    auto store = std::make_shared<ContextItemStorePlugin>(environment);
    RegisterGenericPlugins(*factory, store);
    const std::vector<std::pair<const wchar_t*, const wchar_t*>> names = {
        {L"registry", L"Registry Plugin"}, {L"queue", L"ScriptVariable Queue Plugin"}, {L"system", L"System Plugin"},
        {L"contextitemstore", L"ContextItemStore"}, {L"wmi", L"wmi"}, {L"logging", L"logging"}};
    for (const auto& [name, pluginName] : names) {
        ScriptVariable created = Call(*factory, L"Create", {StringValue(name)});
        ASSERT_EQ(created.type, ScriptVariableType_Object) << std::wstring(name).size();
        ASSERT_TRUE(created.object);
        EXPECT_EQ(TextOf(Call(*created.object, L"GetName")), pluginName);
    }
    EXPECT_EQ(Call(*factory, L"Create", {StringValue(L"contextitemstore")}).object, store);
    EXPECT_NE(Call(*factory, L"Create", {StringValue(L"queue")}).object,
              Call(*factory, L"Create", {StringValue(L"queue")}).object);
}

}  // namespace
}  // namespace generic_plugins_test
