/*
 * Runs the engine with pieces supplied by a host and checks which of them take effect. Names that
 * the engine has claimed are refused for substitutions and preconditions, while a substitution and
 * a precondition under new names are registered and then reached through a script run by the
 * fixture. The last test works without the engine: it gives a progress wrapper two kinds of sink
 * in turn and watches what is delivered and what is logged.
 */
#include "XmlUpdater/Engine/CommandManager.h"
#include "XmlUpdater/Engine/PreconditionManager.h"
#include "XmlUpdater/Engine/ProgressManagerWrapper.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

namespace XMLUpdater::v3 {
namespace {

using testing::EngineFixture;
using testing::Script;

class AlwaysTrue : public IPrecondition, public CPreconditionFactorySupport<AlwaysTrue> {
public:
    bool IsPreconditionSatisfied(AttributeTable&, CSubstitutionManager*,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender) override {
        sawSender = static_cast<bool>(sender);
        return true;
    }
    // Static because the registered factory makes the object, so the test holds no instance to
    // ask. It starts as true so that the later EXPECT_FALSE can pass only if the precondition was
    // really evaluated, and with a null sender.
    static inline bool sawSender = true;
};

class Constant : public ISubstitution, public CSubstitutionFactorySupport<Constant> {
public:
    std::wstring Substitute(const std::wstring&, CSubstitutionManager*) override { return L"constant"; }
};

class ManagersTest : public ::testing::Test, public EngineFixture {};

// Every built-in name is taken once Initialize has run, so a host cannot replace one.
TEST_F(ManagersTest, BuiltInNamesAreTaken) {
    CSubstitutionManager& substitutions = *engine.GetSubstitutionManager();
    for (const wchar_t* name : {L"FILE_EXISTS", L"FVER", L"DIR", L"REG", L"REG32", L"REG64", L"REGISTRY", L"RGO",
                                L"RGO32", L"RGO64", L"OREGISTRY", L"INI", L"INO", L"DATE"}) {
        EXPECT_FALSE(substitutions.RegisterSubstitution(name, &Constant::Create)) << platform::WideToUtf8(name);
    }
    // DATE is in this list and in the one above: the two managers keep their names apart, so one
    // name can serve both as a substitution and as a precondition.
    for (const wchar_t* name : {L"STR", L"NUM", L"VER", L"CF", L"DATE", L"DATE_DELTA"}) {
        EXPECT_FALSE(engine.GetPreconditionManager()->RegisterPrecondition(name, &AlwaysTrue::Create));
    }
    EXPECT_TRUE(logger->Contains(L"precondition already exists"));
    for (const wchar_t* name : {L"EXECUTE_LOCAL", L"SETVAR", L"LOG", L"SET_CD", L"SEND_EVENT", L"SETREG32", L"SETREG64", L"REGISTRY",
                                L"SET_REGISTRY", L"REDIRECT"}) {
        EXPECT_TRUE(engine.GetCommandManager()->IsRegistered(name));
    }
    // The engine's own downloads are taken too.
    for (const wchar_t* name : {L"DOWNLOAD", L"DOWNLOADEX", L"WEBAPI"}) {
        EXPECT_TRUE(engine.GetCommandManager()->IsRegistered(name)) << platform::WideToUtf8(name);
    }
}

TEST_F(ManagersTest, HostRegistrationsAreUsedByScripts) {
    ASSERT_TRUE(engine.GetSubstitutionManager()->RegisterSubstitution(L"MINE", &Constant::Create));
    ASSERT_TRUE(engine.GetPreconditionManager()->RegisterPrecondition(L"YES", &AlwaysTrue::Create));
    EXPECT_EQ(RunScript("<UPDATEARRAY><UPDATE><PRECONDITIONARRAY><PRECONDITION Type=\"YES\"/></PRECONDITIONARRAY>"
                        "<UPDATECOMMANDS><SETVAR Key=\"k\" Value=\"[MINE:x]\"/></UPDATECOMMANDS></UPDATE>"
                        "</UPDATEARRAY>"),
              kUpdateSucceeded);
    // Success alone would not show that the block ran, since an update whose precondition fails
    // succeeds as well; the variable shows it, and also that the attribute was expanded.
    EXPECT_EQ(Variable(L"k"), L"constant");
    EXPECT_FALSE(AlwaysTrue::sawSender);  // preconditions get no event sender
}

class PlainSink : public progress_manager {
public:
    void start(const std::wstring&, const std::wstring&) override {}
    void progress(const std::wstring&, const std::wstring&, std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void end(const std::wstring&, int, std::uint32_t) override {}
};

class ExtendedSink : public progress_manager_ex {
public:
    void start(const std::wstring&, const std::wstring&) override {}
    void progress(const std::wstring&, const std::wstring&, std::uint64_t, std::uint64_t, std::uint64_t) override {}
    // Records nothing, so an entry in ends proves that the wrapper chose the four-argument
    // overload.
    void end(const std::wstring&, int, std::uint32_t) override {}
    void end(const std::wstring& id, int code, std::uint32_t, const std::wstring& extra) override {
        ends.push_back(id + L":" + std::to_wstring(code) + L":" + extra);
    }
    std::vector<std::wstring> ends;
};

TEST(ProgressWrapper, KeepsTheExtendedViewOnlyWhenThereIsOne) {
    platform::testing::TestMachineRoot root;
    auto logger = std::make_shared<testing::RecordingLogger>();
    InstallLogger(logger);
    progress_manager_wrapper wrapper;
    auto extended = std::make_shared<ExtendedSink>();
    wrapper.initialize(extended);
    wrapper.initialize(nullptr);  // changes nothing
    EXPECT_EQ(wrapper.sink(), extended);
    wrapper.end(L"id", 3, 0, L"extra");
    // An empty id is dropped by the wrapper: the list still holds just the entry from the call
    // before, "id:3:extra".
    wrapper.end(L"", 4, 0, L"ignored");
    EXPECT_EQ(extended->ends, (std::vector<std::wstring>{L"id:3:extra"}));
    EXPECT_TRUE(logger->lines.empty());

    wrapper.initialize(std::make_shared<PlainSink>());
    EXPECT_EQ(wrapper.extended(), nullptr);
    const testing::LoggedLine* line =
        logger->Find(L"No progress_manager_ex instance.Progress information on DownloadEx will not be reported.");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 3);
    // A stale pointer to the first sink would show here: its list would grow to two entries
    // instead of staying at one.
    wrapper.end(L"id", 5, 0, L"lost");
    EXPECT_EQ(extended->ends.size(), 1u);
    // Takes the recorder out again so that later tests do not log into this one's lines.
    InstallLogger(nullptr);
}

}  // namespace
}  // namespace XMLUpdater::v3
