#include "XmlUpdater/Commands/ExtractCabLocalCommand.h"

#include "XmlUpdater/Commands/CabEntryName.h"
#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/OutsideVictim.h"
#include "platform/testing/ScopedCurrentFolder.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace extract_cab_local_command_test {
namespace {

using XMLUpdater::v3::CExtractCabLocalCommand;
using XMLUpdater::v3::testing::Script;
namespace fs = std::filesystem;

struct CabEntry {
    std::string name;
    std::string content;
};

void Append16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Append32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A cabinet of stored (uncompressed) entries with any names, which gcab would not write: one folder, data blocks
// of at most 32 KiB, no checksums. `setIndex` other than 0 marks a cabinet that continues a set.
std::vector<std::uint8_t> StoredCabinet(const std::vector<CabEntry>& entries, std::uint16_t setIndex = 0) {
    constexpr std::size_t kHeaderSize = 36;
    constexpr std::size_t kFolderSize = 8;
    constexpr std::size_t kBlock = 32768;
    std::string stream;
    std::vector<std::uint8_t> files;
    for (const CabEntry& entry : entries) {
        Append32(files, static_cast<std::uint32_t>(entry.content.size()));
        Append32(files, static_cast<std::uint32_t>(stream.size()));
        Append16(files, 0);       // folder
        Append16(files, 0x5A21);  // date 2025-01-01
        Append16(files, 0);       // time
        Append16(files, 0x20);    // archive
        files.insert(files.end(), entry.name.begin(), entry.name.end());
        files.push_back(0);
        stream += entry.content;
    }
    std::vector<std::uint8_t> blocks;
    std::uint16_t blockCount = 0;
    for (std::size_t at = 0; at < stream.size(); at += kBlock, ++blockCount) {
        const std::size_t size = std::min(kBlock, stream.size() - at);
        Append32(blocks, 0);
        Append16(blocks, static_cast<std::uint16_t>(size));
        Append16(blocks, static_cast<std::uint16_t>(size));
        blocks.insert(blocks.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    const std::size_t dataStart = kHeaderSize + kFolderSize + files.size();
    std::vector<std::uint8_t> cabinet{'M', 'S', 'C', 'F'};
    Append32(cabinet, 0);
    Append32(cabinet, static_cast<std::uint32_t>(dataStart + blocks.size()));
    Append32(cabinet, 0);
    Append32(cabinet, static_cast<std::uint32_t>(kHeaderSize + kFolderSize));
    Append32(cabinet, 0);
    cabinet.push_back(3);
    cabinet.push_back(1);
    Append16(cabinet, 1);
    Append16(cabinet, static_cast<std::uint16_t>(entries.size()));
    Append16(cabinet, 0);  // flags
    Append16(cabinet, 0x1234);
    Append16(cabinet, setIndex);
    Append32(cabinet, static_cast<std::uint32_t>(dataStart));
    Append16(cabinet, blockCount);
    Append16(cabinet, 0);  // stored
    cabinet.insert(cabinet.end(), files.begin(), files.end());
    cabinet.insert(cabinet.end(), blocks.begin(), blocks.end());
    return cabinet;
}

class AcceptingValidator : public XMLUpdater::v3::IFileValidator {
public:
    bool Validate(const std::wstring&) override { return true; }
    bool Validate(int, const std::wstring&) override { return true; }
};

// EXTRACT_CAB_LOCAL through a real engine: cabinets made by gcab or the writer above, signed with the build's
// chain (whose root the machine trusts) unless a case wants them unsigned. Pauses are recorded, never slept.
class ExtractCabLocalTest : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        XMLUpdater::v3::InstallFileValidator(nullptr);
        XMLUpdater::v3::log_testing::ResetFileLog();
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        fs::create_directories(roots);
        fs::copy_file(SigningDir() / "root-ca.pem", roots / "build-root.pem");
        CExtractCabLocalCommand::SetPauseForTesting([this](std::uint32_t seconds) { pauses.push_back(seconds); });
        ASSERT_TRUE(engine.Initialize(sender, false, logger, nullptr, nullptr));
    }
    void TearDown() override {
        CExtractCabLocalCommand::SetPauseForTesting(nullptr);
        XMLUpdater::v3::InstallFileValidator(nullptr);
        XMLUpdater::v3::InstallLogger(nullptr);
    }

    // A gcab cabinet (MSZIP) of the given files, made in a folder of their own.
    Bytes GcabCabinet(const std::vector<CabEntry>& entries) {
        const fs::path folder = root_.Path() / ("gcab-" + std::to_string(counter_++));
        std::vector<std::string> arguments = {"-c", "-z", (folder / "made.cab").string()};
        for (const CabEntry& entry : entries) {
            fs::create_directories((folder / entry.name).parent_path());
            std::ofstream(folder / entry.name, std::ios::binary) << entry.content;
            arguments.push_back(entry.name);
        }
        Run("/usr/bin/gcab", arguments, folder);
        return Read(folder / "made.cab");
    }
    fs::path Save(const std::string& name, const Bytes& cabinet) { return Write(name, cabinet); }

    int RunCommand(const std::string& attributes) {
        const std::string script = Script("<EXTRACT_CAB_LOCAL " + attributes + "/>");
        return engine.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                                        exitCode);
    }
    static std::string Attributes(const fs::path& cabinet, const fs::path& destination, const std::string& extra = {}) {
        return "Source=\"" + cabinet.string() + "\" DestDir=\"" + destination.string() + "\" " + extra;
    }
    bool Logged(const std::wstring& message) const { return logger->Contains(message); }
    std::size_t CountLogged(const std::wstring& prefix) const {
        std::size_t count = 0;
        for (const auto& line : logger->lines) count += line.message.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    static std::string Content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::vector<fs::path> Tree(const fs::path& folder) {
        std::vector<fs::path> found;
        if (!fs::exists(folder)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
        return found;
    }
    static std::wstring Wide(const fs::path& path) { return platform::Utf8ToWide(path.string()); }

    std::shared_ptr<XMLUpdater::v3::testing::RecordingLogger> logger =
        std::make_shared<XMLUpdater::v3::testing::RecordingLogger>();
    std::shared_ptr<XMLUpdater::v3::testing::RecordingEventSender> sender =
        std::make_shared<XMLUpdater::v3::testing::RecordingEventSender>();
    XMLUpdater::v3::CUpdater engine;
    std::int32_t exitCode = 0;
    std::vector<std::uint32_t> pauses;
};

TEST_F(ExtractCabLocalTest, ExpandsEveryEntryIntoItsSubfolderAndReplacesExistingFiles) {
    const fs::path cabinet = Save("made.cab", Sign(GcabCabinet({{"a.txt", "first"}, {"sub/b.txt", "second"}}), ".cab"));
    const fs::path destination = root_.Path() / "opt" / "product";
    fs::create_directories(destination / "sub");
    std::ofstream(destination / "sub" / "b.txt") << "old content that is longer";

    EXPECT_EQ(RunCommand(Attributes(cabinet, destination)), XMLUpdater::v3::kUpdateSucceeded);
    EXPECT_EQ(Content(destination / "a.txt"), "first");
    EXPECT_EQ(Content(destination / "sub" / "b.txt"), "second");
    EXPECT_TRUE(Logged(L"EXTRACT_CAB_LOCAL: extract try round = 1, src: " + Wide(cabinet) + L", dst: " +
                       Wide(destination)));
    EXPECT_TRUE(Logged(L"Retrieve FDI operation error: 0"));
    EXPECT_TRUE(fs::exists(cabinet));
}

// A target nobody may write, or a folder in the way, is skipped with its log line; the other entries are written
// and the command succeeds.
TEST_F(ExtractCabLocalTest, ReadOnlyTargetIsSkippedAndTheRestIsExtracted) {
    const fs::path cabinet = Save("made.cab", Sign(GcabCabinet({{"a.txt", "first"}, {"locked.txt", "new"},
                                                                 {"taken", "file"}, {"z.txt", "last"}}), ".cab"));
    const fs::path destination = root_.Path() / "opt" / "product";
    fs::create_directories(destination / "taken");
    std::ofstream(destination / "locked.txt") << "kept";
    fs::permissions(destination / "locked.txt", fs::perms::owner_read | fs::perms::group_read);

    EXPECT_EQ(RunCommand(Attributes(cabinet, destination)), XMLUpdater::v3::kUpdateSucceeded);
    EXPECT_EQ(Content(destination / "locked.txt"), "kept");
    EXPECT_TRUE(fs::is_directory(destination / "taken"));
    EXPECT_EQ(Content(destination / "a.txt"), "first");
    EXPECT_EQ(Content(destination / "z.txt"), "last");
    EXPECT_TRUE(Logged(L"CreateFile failed: locked.txt, error: 5"));
    EXPECT_TRUE(Logged(L"CreateFile failed: taken, error: 5"));
}

// A killed writer's leftover goes from a folder that was there, even when a folder made below it came first; the
// folders the extraction makes are new and not read at all.
TEST_F(ExtractCabLocalTest, LeftoversGoFromFoldersThatWereThereAndNewFoldersAreNotRead) {
    const fs::path cabinet = Save("made.cab", Sign(StoredCabinet({{"dir/new/a.txt", "a"}, {"dir/b.txt", "b"},
                                                                  {"fresh/c.txt", "c"}, {"fresh/deeper/d.txt", "d"}}),
                                                   ".cab"));
    const fs::path destination = root_.Path() / "opt" / "product";
    fs::create_directories(destination / "dir");
    std::ofstream(destination / "dir" / ".old.tmp-0123456789abcdef") << "left by a killed writer";

    const std::uint64_t before = platform::FolderEntriesRead();
    EXPECT_EQ(RunCommand(Attributes(cabinet, destination)), XMLUpdater::v3::kUpdateSucceeded);
    // "dir" alone is read: ".", "..", the leftover and "new".
    EXPECT_LE(platform::FolderEntriesRead() - before, 4u);
    EXPECT_FALSE(fs::exists(destination / "dir" / ".old.tmp-0123456789abcdef"));
    EXPECT_EQ(Content(destination / "dir" / "new" / "a.txt"), "a");
    EXPECT_EQ(Content(destination / "dir" / "b.txt"), "b");
    EXPECT_EQ(Content(destination / "fresh" / "deeper" / "d.txt"), "d");
}

TEST_F(ExtractCabLocalTest, StoredEntriesOfManyBlocksComeOutWhole) {
    std::string large(100000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    const fs::path cabinet =
        Save("stored.cab", Sign(StoredCabinet({{"big.bin", large}, {"dir\\deeper\\small.txt", "small"}}), ".cab"));
    const fs::path destination = root_.Path() / "out";

    EXPECT_EQ(RunCommand(Attributes(cabinet, destination)), XMLUpdater::v3::kUpdateSucceeded);
    EXPECT_EQ(Content(destination / "big.bin"), large);
    EXPECT_EQ(Content(destination / "dir" / "deeper" / "small.txt"), "small");
}

// A signed cabinet whose names would leave the destination writes nothing at all, neither outside nor inside.
TEST_F(ExtractCabLocalTest, NamesThatLeaveTheDestinationWriteNothing) {
    const fs::path outside = root_.Path() / "x";
    const bool etcEntryExisted = fs::exists("/etc/x");
    for (const char* name : {"..\\..\\x", "/etc/x", "\\x", "C:\\x", "sub\\..\\..\\x", "sub\\\\x", "c:x"}) {
        SCOPED_TRACE(name);
        logger->lines.clear();
        const fs::path cabinet =
            Save("crafted.cab", Sign(StoredCabinet({{"first.txt", "fine"}, {name, "escaped"}}), ".cab"));
        const fs::path destination = root_.Path() / "a" / "b";
        EXPECT_EQ(RunCommand(Attributes(cabinet, destination)), XMLUpdater::v3::kUpdateScriptFailed);
        EXPECT_TRUE(Tree(destination).empty());
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_FALSE(fs::exists(root_.Path() / "etc" / "x"));
        EXPECT_EQ(fs::exists("/etc/x"), etcEntryExisted);
        EXPECT_TRUE(Logged(L"Retrieve FDI operation error: 11"));
        EXPECT_TRUE(Logged(L"Failed to extract cab (" + Wide(cabinet) + L")"));
    }
}

TEST_F(ExtractCabLocalTest, UnsignedCabinetFailsEveryTryWithPausesBetweenAndChangesNothing) {
    const fs::path cabinet = Save("plain.cab", GcabCabinet({{"a.txt", "first"}}));
    const fs::path destination = root_.Path() / "out";

    EXPECT_EQ(RunCommand(Attributes(cabinet, destination, "Retry=\"2\" Wait=\"5\"")),
              XMLUpdater::v3::kUpdateScriptFailed);
    EXPECT_EQ(CountLogged(L"Unable to verify signature for file: " + Wide(cabinet)), 3u);
    for (const wchar_t* round : {L"1", L"2", L"3"}) {
        EXPECT_TRUE(Logged(std::wstring(L"EXTRACT_CAB_LOCAL: extract try round = ") + round + L", src: " +
                           Wide(cabinet) + L", dst: " + Wide(destination)));
    }
    EXPECT_EQ(pauses, (std::vector<std::uint32_t>{5, 5}));
    EXPECT_FALSE(fs::exists(destination));
}

struct TryCase {
    const char* name;
    const char* attributes;
    std::size_t tries;
    std::vector<std::uint32_t> pauses;
};

class ExtractCabLocalTries : public ExtractCabLocalTest, public ::testing::WithParamInterface<TryCase> {};

TEST_P(ExtractCabLocalTries, TriesAndPausesFollowRetryAndWait) {
    const fs::path cabinet = Save("plain.cab", StoredCabinet({{"a.txt", "first"}}));
    EXPECT_EQ(RunCommand(Attributes(cabinet, root_.Path() / "out", GetParam().attributes)),
              XMLUpdater::v3::kUpdateScriptFailed);
    EXPECT_EQ(CountLogged(L"EXTRACT_CAB_LOCAL: extract try round = "), GetParam().tries);
    EXPECT_EQ(pauses, GetParam().pauses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractCabLocalTries,
    ::testing::Values(TryCase{"Defaults", "", 1, {}}, TryCase{"RetryAboveBoundIsZero", "Retry=\"40\"", 1, {}},
                      TryCase{"WaitAboveBoundIsZero", "Retry=\"1\" Wait=\"700\"", 2, {}},
                      TryCase{"LargestBounds", "Retry=\"32\" Wait=\"600\"", 33, std::vector<std::uint32_t>(32, 600)},
                      TryCase{"BlanksSignAndTrailingText", "Retry=\" +1x\" Wait=\"3s\"", 2, {3}},
                      TryCase{"NegativeWrapsAboveBound", "Retry=\"-1\"", 1, {}},
                      TryCase{"RetryNotANumber", "Retry=\"two\"", 0, {}},
                      TryCase{"WaitBeyondThirtyTwoBits", "Wait=\"4294967296\"", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtractCabLocalTest, DeleteFileIsReadAsTheEngineBooleanAndDeletesEvenAfterFailedTries) {
    const fs::path kept = Save("kept.cab", StoredCabinet({{"a.txt", "first"}}));
    EXPECT_EQ(RunCommand(Attributes(kept, root_.Path() / "out", "DeleteFile=\"true\"")),
              XMLUpdater::v3::kUpdateScriptFailed);
    EXPECT_TRUE(Logged(L"Failed to parse DeleteFile as a boolean - default to false"));
    EXPECT_TRUE(fs::exists(kept));

    const fs::path unsignedCabinet = Save("unsigned.cab", StoredCabinet({{"a.txt", "first"}}));
    EXPECT_EQ(RunCommand(Attributes(unsignedCabinet, root_.Path() / "out", "DeleteFile=\"TRUE\"")),
              XMLUpdater::v3::kUpdateScriptFailed);
    EXPECT_FALSE(fs::exists(unsignedCabinet));

    const fs::path signedCabinet = Save("signed.cab", Sign(StoredCabinet({{"a.txt", "first"}}), ".cab"));
    EXPECT_EQ(RunCommand(Attributes(signedCabinet, root_.Path() / "out", "DeleteFile=\"TRUE\"")),
              XMLUpdater::v3::kUpdateSucceeded);
    EXPECT_FALSE(fs::exists(signedCabinet));
    EXPECT_EQ(Content(root_.Path() / "out" / "a.txt"), "first");
}

// The signer does not take a cabinet of a set, so the host's validator vouches for this one.
TEST_F(ExtractCabLocalTest, CabinetThatContinuesASetFails) {
    XMLUpdater::v3::InstallFileValidator(std::make_shared<AcceptingValidator>());
    const fs::path cabinet = Save("second.cab", StoredCabinet({{"a.txt", "first"}}, 1));
    EXPECT_EQ(RunCommand(Attributes(cabinet, root_.Path() / "out")), XMLUpdater::v3::kUpdateScriptFailed);
    EXPECT_TRUE(Logged(L"Retrieve FDI operation error: 11"));
    EXPECT_FALSE(fs::exists(root_.Path() / "out" / "a.txt"));
}

// A link planted where an entry's subfolder goes is not followed: that entry is skipped, the others land.
TEST_F(ExtractCabLocalTest, PlantedLinkInAnEntryFolderIsNotFollowed) {
    const fs::path cabinet =
        Save("made.cab", Sign(StoredCabinet({{"sub\\b.txt", "second"}, {"a.txt", "first"}}), ".cab"));
    const fs::path destination = root_.Path() / "out";
    const fs::path elsewhere = root_.Path() / "elsewhere";
    fs::create_directories(destination);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, destination / "sub");

    EXPECT_EQ(RunCommand(Attributes(cabinet, destination)), XMLUpdater::v3::kUpdateSucceeded);
    EXPECT_TRUE(Tree(elsewhere).empty());
    EXPECT_EQ(Content(destination / "a.txt"), "first");
    EXPECT_EQ(CountLogged(L"CreateFile failed: sub\\b.txt, error: "), 1u);
}

// A link planted on the way to the destination is refused before anything is made through it.
TEST_F(ExtractCabLocalTest, PlantedLinkOnTheWayToTheDestinationFailsTheTry) {
    const fs::path cabinet = Save("made.cab", Sign(StoredCabinet({{"a.txt", "first"}}), ".cab"));
    const fs::path elsewhere = root_.Path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(root_.Path() / "opt");
    fs::create_directory_symlink(elsewhere, root_.Path() / "opt" / "product");

    EXPECT_EQ(RunCommand(Attributes(cabinet, root_.Path() / "opt" / "product" / "bin")),
              XMLUpdater::v3::kUpdateScriptFailed);
    EXPECT_EQ(CountLogged(L"Unable to create destination directory ("), 1u);
    EXPECT_TRUE(Tree(elsewhere).empty());
}

// A link planted on the way to the destination or to the cabinet (here leading outside the machine root) is never
// walked through: the link it would reach there stays, whether the try prepares the destination or deletes the
// cabinet afterwards.
TEST_F(ExtractCabLocalTest, PlantedLinkOnTheWayRemovesNothingOutside) {
    const platform::testing::OutsideVictim victim;
    const fs::path cabinet = Save("made.cab", Sign(StoredCabinet({{"a.txt", "first"}}), ".cab"));
    fs::create_directories(root_.Path() / "opt");
    const fs::path planted = root_.Path() / "opt" / "planted";
    fs::create_directory_symlink(victim.Folder(), planted);
    struct Case {
        const char* name;
        std::string attributes;
    };
    const Case cases[] = {
        {"Destination", Attributes(cabinet, planted / platform::testing::OutsideVictim::kLinkName)},
        {"CabinetToDelete", Attributes(planted / platform::testing::OutsideVictim::kLinkName, root_.Path() / "out",
                                       "DeleteFile=\"TRUE\"")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(RunCommand(item.attributes), XMLUpdater::v3::kUpdateScriptFailed);
        EXPECT_TRUE(victim.Untouched()) << victim.Listing();
    }
    EXPECT_TRUE(fs::is_symlink(planted));
}

// A path that is relative, or holds what a substitution answers when it has no value (an unknown folder token
// here), would put the files beside the running program: the command fails with one error line instead.
TEST_F(ExtractCabLocalTest, UnknownOrRelativePathsFailBeforeAnythingIsRead) {
    const fs::path cabinet = Save("made.cab", Sign(StoredCabinet({{"a.txt", "first"}}), ".cab"));
    const fs::path current = root_.Path() / "program";
    fs::create_directories(current);
    fs::copy_file(cabinet, current / "made.cab");
    const platform::testing::ScopedCurrentFolder inProgramFolder(current);
    struct Case {
        std::string attributes;
        std::wstring refusal;
    };
    const Case cases[] = {
        {Attributes(cabinet, "relative/out"), L"Refusing the DestDir path"},
        {Attributes(cabinet, "[DIR:CSIDL_NO_SUCH_FOLDER]/out"), L"Refusing the DestDir path"},
        {Attributes("made.cab", root_.Path() / "out"), L"Refusing the Source path"},
        {Attributes("[DIR:CSIDL_NO_SUCH_FOLDER]/made.cab", root_.Path() / "out", "DeleteFile=\"TRUE\""),
         L"Refusing the Source path"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.attributes);
        logger->lines.clear();
        EXPECT_EQ(RunCommand(item.attributes), XMLUpdater::v3::kUpdateScriptFailed);
        const XMLUpdater::v3::testing::LoggedLine* refusal =
            XMLUpdater::v3::testing::FindStartingWith(*logger, item.refusal);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->level, 1);
        EXPECT_EQ(Tree(current), std::vector<fs::path>{current / "made.cab"});
        EXPECT_FALSE(fs::exists(root_.Path() / "out"));
    }
}

TEST_F(ExtractCabLocalTest, MissingAttributesAndVariablesInPaths) {
    EXPECT_EQ(RunCommand("Source=\"x.cab\""), XMLUpdater::v3::kUpdateScriptFailed);
    EXPECT_TRUE(Logged(L"Unable to read Source and/or DestDir attribute of EXTRACT_CAB_LOCAL command"));

    const fs::path cabinet = Save("made.cab", Sign(StoredCabinet({{"a.txt", "first"}}), ".cab"));
    engine.SetVariable(L"where", root_.Path().wstring());
    EXPECT_EQ(RunCommand("Source=\"[where]/made.cab\" DestDir=\"[where]\\var\\out\""),
              XMLUpdater::v3::kUpdateSucceeded);
    EXPECT_EQ(Content(root_.Path() / "var" / "out" / "a.txt"), "first");
}

struct NameCase {
    const char* name;
    std::vector<std::string> components;  // empty: refused
};

TEST(CabEntryName, SplitsPlainNamesAndRefusesEscapingOnes) {
    const NameCase cases[] = {
        {"a.txt", {"a.txt"}},
        {"sub\\a.txt", {"sub", "a.txt"}},
        {"sub/deeper\\a b.txt", {"sub", "deeper", "a b.txt"}},
        {"..a\\b..", {"..a", "b.."}},
        {"", {}},
        {"..", {}},
        {"..\\x", {}},
        {"a\\..\\x", {}},
        {"a\\.\\x", {}},
        {"\\x", {}},
        {"/etc/x", {}},
        {"C:\\x", {}},
        {"a\\b:stream", {}},
        {"a\\\\x", {}},
        {"a\\", {}},
    };
    for (const NameCase& entry : cases) {
        std::vector<std::string> components;
        EXPECT_EQ(XMLUpdater::v3::NCab::SplitEntryName(entry.name, components), !entry.components.empty())
            << entry.name;
        EXPECT_EQ(components, entry.components) << entry.name;
    }
}

}  // namespace
}  // namespace extract_cab_local_command_test
