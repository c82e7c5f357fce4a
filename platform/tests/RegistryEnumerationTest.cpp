// Enumeration through a handle goes on from the entry it returned last; whatever happens to the key between calls,
// every index answers what counting from the first entry answers (values in the order they were first set,
// subkeys by case-folded name).
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/registry/NtRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include "ProcessTestPrograms.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <optional>
#include <ostream>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace platform {
namespace registry_enumeration_test {
namespace {

using Key = platform::testing::RegistryKey;

constexpr const wchar_t* kPath = L"SOFTWARE\\Enumeration";
constexpr auto kChildBound = std::chrono::seconds(60);

Key Open(const wchar_t* path, REGSAM access = KEY_ALL_ACCESS) {
    Key key;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, access, nullptr, key.Out(), nullptr),
              ERROR_SUCCESS);
    return key;
}

void SetDword(HKEY key, const std::wstring& name, DWORD value) {
    ASSERT_EQ(RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                            sizeof value),
              ERROR_SUCCESS);
}

struct Entry {
    std::wstring name;
    DWORD data = 0;
    bool operator==(const Entry&) const = default;
};

// One call's answer: the entry, or the code when there is none.
struct Answer {
    LSTATUS status = ERROR_SUCCESS;
    Entry entry;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    std::string name;
    for (wchar_t c : entry.name) name.push_back(static_cast<char>(c));
    return out << name << "=" << entry.data;
}

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << "{" << answer.status << ", " << answer.entry << "}";
}

Answer EnumValue(HKEY key, DWORD index) {
    wchar_t name[64];
    DWORD length = 64;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    Answer answer;
    answer.status =
        RegEnumValue(key, index, name, &length, nullptr, &type, reinterpret_cast<std::uint8_t*>(&data), &size);
    if (answer.status == ERROR_SUCCESS) answer.entry = Entry{std::wstring(name, length), data};
    return answer;
}

Answer EnumKey(HKEY key, DWORD index) {
    wchar_t name[64];
    DWORD length = 64;
    Answer answer;
    answer.status = RegEnumKeyEx(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (answer.status == ERROR_SUCCESS) answer.entry = Entry{std::wstring(name, length), 0};
    return answer;
}

// What counting from the first entry of `entries` gives for `index`.
Answer Counted(const std::vector<Entry>& entries, DWORD index) {
    if (index >= entries.size()) return Answer{ERROR_NO_MORE_ITEMS, {}};
    return Answer{ERROR_SUCCESS, entries[index]};
}

std::wstring Folded(const std::wstring& name) {
    std::wstring folded = name;
    for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return folded;
}

// The values of the key as the store orders them: first set first; setting a value again keeps its place.
class ValueModel {
public:
    void Set(const std::wstring& name, DWORD data) {
        const auto found = Find(name);
        if (found != entries_.end()) {
            found->data = data;
        } else {
            entries_.push_back(Entry{name, data});
        }
    }
    void Delete(const std::wstring& name) { entries_.erase(Find(name)); }
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    std::vector<Entry>::iterator Find(const std::wstring& name) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return Folded(entry.name) == Folded(name); });
    }
    std::vector<Entry> entries_;
};

// The subkeys as the store orders them: by folded name; the spelling of the first creation is kept.
class SubkeyModel {
public:
    void Create(const std::wstring& name) {
        if (Find(name) != entries_.end()) return;
        entries_.push_back(Entry{name, 0});
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return Folded(a.name) < Folded(b.name); });
    }
    void Delete(const std::wstring& name) { entries_.erase(Find(name)); }
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    std::vector<Entry>::iterator Find(const std::wstring& name) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return Folded(entry.name) == Folded(name); });
    }
    std::vector<Entry> entries_;
};

class RegistryEnumeration : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot machine_;
};

// Mixed case, so that the subkeys' order is the folded one and not the spelled one.
std::wstring RandomName(std::mt19937& random) {
    static const wchar_t kLetters[] = L"aBcDeFgH";
    std::wstring name;
    for (int i = 0; i < 3; ++i) name.push_back(kLetters[random() % 8]);
    return name;
}

// Which handle a change goes through: the one that enumerates, or another one of the same key.
enum class Writer { SameHandle, OtherHandle };

void PrintTo(Writer writer, std::ostream* out) {
    *out << (writer == Writer::SameHandle ? "the same handle" : "another handle");
}

enum class Listing { Values, Subkeys };

class RegistryEnumerationWhileChanging : public RegistryEnumeration, public ::testing::WithParamInterface<Writer> {};

TEST_P(RegistryEnumerationWhileChanging, ValuesAnswerAsCountingAtEveryStep) {
    Key key = Open(kPath);
    Key other = Open(kPath);
    const HKEY writer = GetParam() == Writer::SameHandle ? key.Get() : other.Get();
    ValueModel model;
    std::mt19937 random(17);
    DWORD index = 0;
    DWORD stamp = 0;
    for (int step = 0; step < 600; ++step) {
        const unsigned pick = random() % 10;
        if (pick < 5) {
            index = pick == 0 ? static_cast<DWORD>(random() % (model.Entries().size() + 2)) : index + 1;
        } else if (pick == 5 || model.Entries().empty()) {
            const std::wstring name = RandomName(random);
            SetDword(writer, name, ++stamp);
            model.Set(name, stamp);
            continue;
        } else if (pick == 6) {
            const Entry& victim = model.Entries()[random() % model.Entries().size()];
            ASSERT_EQ(RegDeleteValue(writer, Folded(victim.name).c_str()), ERROR_SUCCESS);
            model.Delete(victim.name);
            continue;
        } else if (pick == 7) {
            // Setting an existing value again keeps its place.
            const Entry& again = model.Entries()[random() % model.Entries().size()];
            SetDword(writer, again.name, ++stamp);
            model.Set(again.name, stamp);
            continue;
        } else if (pick == 8) {
            index = index == 0 ? 0 : index - 1;
        }
        // pick 9: the same index again.
        const Answer expected = Counted(model.Entries(), index);
        ASSERT_EQ(EnumValue(key.Get(), index), expected) << "step " << step << ", index " << index;
        // A handle of its own has nothing to go on from: it counts.
        ASSERT_EQ(EnumValue(Open(kPath, KEY_READ).Get(), index), expected) << "step " << step;
    }
}

TEST_P(RegistryEnumerationWhileChanging, SubkeysAnswerAsCountingAtEveryStep) {
    Key key = Open(kPath);
    Key other = Open(kPath);
    const HKEY writer = GetParam() == Writer::SameHandle ? key.Get() : other.Get();
    SubkeyModel model;
    std::mt19937 random(23);
    DWORD index = 0;
    for (int step = 0; step < 600; ++step) {
        const unsigned pick = random() % 10;
        if (pick < 5) {
            index = pick == 0 ? static_cast<DWORD>(random() % (model.Entries().size() + 2)) : index + 1;
        } else if (pick <= 6 || model.Entries().empty()) {
            const std::wstring name = RandomName(random);
            Key created;
            ASSERT_EQ(RegCreateKeyEx(writer, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, created.Out(), nullptr),
                      ERROR_SUCCESS);
            model.Create(name);
            continue;
        } else if (pick == 7) {
            const Entry& victim = model.Entries()[random() % model.Entries().size()];
            ASSERT_EQ(RegDeleteKey(writer, Folded(victim.name).c_str()), ERROR_SUCCESS);
            model.Delete(victim.name);
            continue;
        } else if (pick == 8) {
            index = index == 0 ? 0 : index - 1;
        }
        const Answer expected = Counted(model.Entries(), index);
        ASSERT_EQ(EnumKey(key.Get(), index), expected) << "step " << step << ", index " << index;
        ASSERT_EQ(EnumKey(Open(kPath, KEY_READ).Get(), index), expected) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, RegistryEnumerationWhileChanging,
                         ::testing::Values(Writer::SameHandle, Writer::OtherHandle),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             return info.param == Writer::SameHandle ? "SameHandle" : "OtherHandle";
                         });

struct IndexOrder {
    const char* name;
    std::vector<DWORD> indexes;
};

class RegistryEnumerationOrder : public RegistryEnumeration, public ::testing::WithParamInterface<IndexOrder> {};

TEST_P(RegistryEnumerationOrder, IndexesAskedInAnyOrderAnswerAsCounting) {
    Key key = Open(kPath);
    ValueModel values;
    SubkeyModel subkeys;
    // Set in an order that is not the name order, so the two enumerations differ.
    for (const wchar_t* name : {L"delta", L"Alpha", L"echo", L"Charlie", L"bravo", L"golf", L"Foxtrot"}) {
        const DWORD data = static_cast<DWORD>(values.Entries().size() + 1);
        SetDword(key.Get(), name, data);
        values.Set(name, data);
        Key created;
        ASSERT_EQ(RegCreateKeyEx(key.Get(), name, 0, nullptr, 0, KEY_READ, nullptr, created.Out(), nullptr),
                  ERROR_SUCCESS);
        subkeys.Create(name);
    }
    for (const DWORD index : GetParam().indexes) {
        EXPECT_EQ(EnumValue(key.Get(), index), Counted(values.Entries(), index)) << "index " << index;
        EXPECT_EQ(EnumKey(key.Get(), index), Counted(subkeys.Entries(), index)) << "index " << index;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RegistryEnumerationOrder,
    ::testing::Values(IndexOrder{"Forward", {0, 1, 2, 3, 4, 5, 6, 7}}, IndexOrder{"Backward", {7, 6, 5, 4, 3, 2, 1, 0}},
                      IndexOrder{"EveryOther", {0, 2, 4, 6, 1, 3, 5}}, IndexOrder{"Repeated", {3, 3, 4, 4, 4, 5, 3}},
                      IndexOrder{"FromTheMiddle", {4, 5, 6, 7, 8, 0, 1}},
                      IndexOrder{"PastTheEndAndBack", {6, 7, 8, 7, 6, 0}}, IndexOrder{"Jumps", {5, 0, 6, 1, 2, 6}}),
    [](const ::testing::TestParamInfo<IndexOrder>& info) { return info.param.name; });

// A script of calls between which entries are added and removed: "?3" asks for index 3, "+C" adds the entry C,
// "-C" removes it. Every answer must be what counting gives.
struct Script {
    const char* name;
    std::vector<const wchar_t*> steps;
};

void PrintTo(const Script& script, std::ostream* out) { *out << script.name; }

class RegistryEnumerationScript
    : public RegistryEnumeration,
      public ::testing::WithParamInterface<std::tuple<Script, Listing, Writer>> {};

TEST_P(RegistryEnumerationScript, AnswersAsCountingWhileEntriesComeAndGo) {
    const auto& [script, listingParam, writerKind] = GetParam();
    const Listing listing = listingParam;  // a lambda may not capture a structured binding in every compiler
    Key key = Open(kPath);
    Key other = Open(kPath);
    const HKEY writer = writerKind == Writer::SameHandle ? key.Get() : other.Get();
    ValueModel values;
    SubkeyModel subkeys;
    DWORD stamp = 0;
    const auto add = [&](const std::wstring& name) {
        if (listing == Listing::Values) {
            SetDword(writer, name, ++stamp);
            values.Set(name, stamp);
            return;
        }
        Key created;
        ASSERT_EQ(RegCreateKeyEx(writer, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, created.Out(), nullptr),
                  ERROR_SUCCESS);
        // A path makes the keys on its way: the walked key gets its first one.
        subkeys.Create(name.substr(0, name.find(L'\\')));
    };
    for (const wchar_t* name : {L"b", L"D", L"f", L"H"}) add(name);
    for (std::size_t at = 0; at < script.steps.size(); ++at) {
        const std::wstring step = script.steps[at];
        const std::wstring name = step.substr(1);
        if (step[0] == L'+') {
            add(name);
        } else if (step[0] == L'-' && listing == Listing::Values) {
            ASSERT_EQ(RegDeleteValue(writer, name.c_str()), ERROR_SUCCESS) << "step " << at;
            values.Delete(name);
        } else if (step[0] == L'-') {
            ASSERT_EQ(RegDeleteKey(writer, name.c_str()), ERROR_SUCCESS) << "step " << at;
            subkeys.Delete(name);
        } else {
            const DWORD index = static_cast<DWORD>(std::stoul(name));
            if (listing == Listing::Values) {
                ASSERT_EQ(EnumValue(key.Get(), index), Counted(values.Entries(), index)) << "step " << at;
            } else {
                ASSERT_EQ(EnumKey(key.Get(), index), Counted(subkeys.Entries(), index)) << "step " << at;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RegistryEnumerationScript,
    ::testing::Combine(
        ::testing::Values(
            Script{"AddedAfterThePosition", {L"?0", L"?1", L"+g", L"?2", L"+E", L"?3", L"?4", L"?5", L"?6"}},
            Script{"AddedBeforeThePosition", {L"?0", L"?1", L"?2", L"+a", L"?3", L"+C", L"?4", L"?5", L"?6", L"?7"}},
            Script{"AddedBeforeAndAfterInOneGap",
                   {L"?0", L"?1", L"+a", L"+c", L"+G", L"+e", L"?2", L"?3", L"?4", L"?5", L"?6", L"?7", L"?8"}},
            Script{"AddedBeforeWhileTheSameIndexIsAskedAgain",
                   {L"?0", L"?1", L"+a", L"?1", L"?2", L"+c", L"?2", L"+0", L"+1", L"?2", L"?3", L"?4", L"?5",
                    L"?6", L"?7", L"?8"}},
            Script{"AddedBeforeMoreThanTheIndex",
                   {L"?0", L"?1", L"+0", L"+1", L"+2", L"+3", L"+4", L"?2", L"?3", L"?4", L"?5", L"?6", L"?7", L"?8",
                    L"?9"}},
            Script{"AddedBeforeThenAskedBack", {L"?0", L"?1", L"?2", L"+a", L"?1", L"?2", L"?3", L"?4", L"?5"}},
            Script{"TheLastEntryRemovedAndAddedBack", {L"?0", L"?1", L"-D", L"+D", L"?2", L"?3", L"?4"}},
            Script{"AnEntryBeforeRemovedAndAddedBack", {L"?0", L"?1", L"?2", L"-b", L"+B", L"?3", L"?4", L"?5"}},
            Script{"AnAddedNameThatWasRemovedBefore",
                   {L"?0", L"?1", L"-H", L"?2", L"+h", L"?3", L"?4", L"-b", L"?4", L"+b", L"?5", L"?4", L"?5"}},
            Script{"OneRemovedOneAddedInOneGap", {L"?0", L"?1", L"-b", L"+e", L"?2", L"?3", L"?4", L"?5"}},
            Script{"AddedAndRemovedAgainInOneGap", {L"?0", L"?1", L"+c", L"-c", L"?2", L"+a", L"-a", L"?3", L"?4"}},
            Script{"AddedAtTheEndAfterTheLastAnswer", {L"?0", L"?1", L"?2", L"?3", L"?4", L"+z", L"?4", L"?5"}},
            Script{"AddedAsAPath", {L"?0", L"?1", L"+a\\x\\y", L"?2", L"+g\\x", L"?3", L"?4", L"?5", L"?6"}}),
        ::testing::Values(Listing::Values, Listing::Subkeys), ::testing::Values(Writer::SameHandle, Writer::OtherHandle)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Listing::Values ? "Values" : "Subkeys") +
               (std::get<2>(info.param) == Writer::SameHandle ? "SameHandle" : "OtherHandle");
    });

// A hive whose highest row number is taken gives a new value a free row number below it: the value is not after
// every other one, and the walk counts again instead of going on from the row it returned last.
TEST_F(RegistryEnumeration, AValueAddedWhereRowNumbersRanOutIsCountedWhereItLands) {
    Key key = Open(kPath);
    for (const wchar_t* name : {L"one", L"two", L"three"}) SetDword(key.Get(), name, 1);
    sqlite3* db = nullptr;
    const std::string file = (MachinePath(MachinePlace::RegistryStore) / "machine.db").string();
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    EXPECT_EQ(sqlite3_exec(db,
                           "INSERT INTO vals(id, key, name, folded, type, data) SELECT 9223372036854775807, key, "
                           "'last', 'LAST', type, data FROM vals WHERE folded = 'THREE'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    const auto counted = [&](DWORD index) { return EnumValue(Open(kPath, KEY_READ).Get(), index); };
    for (DWORD index = 0; index < 4; ++index) ASSERT_EQ(EnumValue(key.Get(), index), counted(index)) << index;
    SetDword(key.Get(), L"new", 2);
    ASSERT_EQ(counted(4).entry.name, L"last") << "the new value landed after the last row";
    for (DWORD index = 4; index < 6; ++index) EXPECT_EQ(EnumValue(key.Get(), index), counted(index)) << index;
}

TEST_F(RegistryEnumeration, AShortNameBufferAskedAgainGetsTheSameEntry) {
    Key key = Open(kPath);
    for (const wchar_t* name : {L"first", L"a-much-longer-second-name", L"third"}) SetDword(key.Get(), name, 1);
    ASSERT_EQ(EnumValue(key.Get(), 0).entry.name, L"first");
    wchar_t name[8];
    DWORD length = 8;
    ASSERT_EQ(RegEnumValue(key.Get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(EnumValue(key.Get(), 1).entry.name, L"a-much-longer-second-name");
    EXPECT_EQ(EnumValue(key.Get(), 2).entry.name, L"third");
    EXPECT_EQ(EnumValue(key.Get(), 3).status, ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryEnumeration, ASubkeyAnotherProcessCreatesIsCountedByTheNextCall) {
    Key key = Open(kPath);
    SubkeyModel model;
    for (const wchar_t* name : {L"B", L"D", L"F", L"H"}) {
        Key created;
        ASSERT_EQ(RegCreateKeyEx(key.Get(), name, 0, nullptr, 0, KEY_READ, nullptr, created.Out(), nullptr),
                  ERROR_SUCCESS);
        model.Create(name);
    }
    ASSERT_EQ(EnumKey(key.Get(), 0), Counted(model.Entries(), 0));
    ASSERT_EQ(EnumKey(key.Get(), 1), Counted(model.Entries(), 1));

    // Another process's commit puts a subkey before every one seen so far: index 2 is what was index 1.
    ProcessOptions options;
    options.arguments = {"write", "SOFTWARE\\Enumeration\\A", "unused", "0"};
    std::error_code error;
    Process worker = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
    ASSERT_FALSE(error) << error.message();
    const ProcessWaitResult result = worker.Wait(kChildBound);
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    ASSERT_EQ(result.exitCode, 0);
    model.Create(L"A");

    for (DWORD index = 2; index <= model.Entries().size(); ++index) {
        EXPECT_EQ(EnumKey(key.Get(), index), Counted(model.Entries(), index)) << "index " << index;
    }
}

TEST_F(RegistryEnumeration, TheNativeFaceGoesOnFromTheSameHandle) {
    Key key = Open(kPath);
    ValueModel model;
    for (const wchar_t* name : {L"one", L"two", L"three", L"four"}) {
        SetDword(key.Get(), name, static_cast<DWORD>(model.Entries().size()));
        model.Set(name, static_cast<DWORD>(model.Entries().size()));
    }
    const auto nativeName = [&](std::uint32_t index) -> std::optional<std::wstring> {
        alignas(8) std::uint8_t record[256];
        std::uint32_t size = 0;
        if (NtEnumerateValueKey(key.Get(), index, KeyValueBasicInformation, record, sizeof record, &size) !=
            STATUS_SUCCESS) {
            return std::nullopt;
        }
        KeyValueBasicInformationRecord header{};
        std::memcpy(&header, record, sizeof header);
        std::wstring name(header.NameLength / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), record + kKeyValueBasicInformationHeader, header.NameLength);
        return name;
    };
    EXPECT_EQ(nativeName(0), L"one");
    EXPECT_EQ(nativeName(1), L"two");
    ASSERT_EQ(RegDeleteValue(key.Get(), L"one"), ERROR_SUCCESS);
    model.Delete(L"one");
    // Counting again after the deletion: index 2 is "four" now, not "three".
    EXPECT_EQ(nativeName(2), L"four");
    EXPECT_EQ(nativeName(3), std::nullopt);
    EXPECT_EQ(EnumValue(key.Get(), 2), Counted(model.Entries(), 2));
}

// The store's statements run on this thread while `t_counting` is set, and the work they did.
struct Work {
    std::uint64_t statements = 0;
    std::uint64_t steps = 0;
};
thread_local bool t_counting = false;
thread_local Work t_work;

void CountStatement(std::uint64_t steps) {
    if (!t_counting) return;
    ++t_work.statements;
    t_work.steps += steps;
}

// What the commits made while the walk goes on change: another key; a value of the walked key that is there
// already (the one the next call returns, set to new data: no value is added or removed); or, while the walk is
// within its first entries, one new entry of the walked key per call: a value (found at the end), a subkey whose
// name sorts after the entry returned last, or one whose name sorts before it (so the next index answers that
// entry again).
enum class Target { OtherKey, OwnValue, AddedValue, SubkeyAddedAfter, SubkeyAddedBefore };
// Where they come from: this thread between calls, another thread or another process (each commit asked for before
// a call and done before the call starts).
enum class Commits { BetweenCalls, OtherThread, OtherProcess };

struct WalkCase {
    const char* name;
    Listing listing;
    Target target;
    Commits commits;
};

void PrintTo(const WalkCase& walk, std::ostream* out) { *out << walk.name; }

// A registry_worker in "rewrite" or "create-keys" mode: each Set or Create is committed by that process before it
// returns.
class WritingProcess {
public:
    WritingProcess(const char* mode, const std::string& path) {
        ProcessOptions options;
        options.arguments = {mode, path};
        options.stdinFd = in_.read.Get();
        options.stdoutFd = out_.write.Get();
        std::error_code error;
        process_ = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
        EXPECT_FALSE(error) << error.message();
        in_.read.Reset();
        out_.write.Reset();
    }
    ~WritingProcess() {
        in_.write.Reset();
        const ProcessWaitResult result = process_.Wait(kChildBound);
        EXPECT_EQ(result.status, ProcessWaitStatus::Finished);
        EXPECT_EQ(result.exitCode, 0);
    }
    WritingProcess(const WritingProcess&) = delete;
    WritingProcess& operator=(const WritingProcess&) = delete;

    bool Set(const std::wstring& name, DWORD data) { return Send(Narrow(name) + " " + std::to_string(data) + "\n"); }
    bool Create(const std::wstring& name) { return Send(Narrow(name) + "\n"); }

private:
    static std::string Narrow(const std::wstring& name) {
        std::string narrow;
        for (wchar_t c : name) narrow.push_back(static_cast<char>(c));
        return narrow;
    }

    bool Send(const std::string& line) {
        if (::write(in_.write.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        // Its "ok" comes once the commit is done.
        std::string reply;
        const auto deadline = std::chrono::steady_clock::now() + kChildBound;
        while (reply != "ok\n") {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{out_.read.Get(), POLLIN, 0};
            char c = 0;
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
                ::read(out_.read.Get(), &c, 1) != 1 || reply.size() >= 3) {
                return false;
            }
            reply.push_back(c);
        }
        return true;
    }

    platform::testing::TestPipe in_;
    platform::testing::TestPipe out_;
    Process process_;
};

class RegistryEnumerationWork : public RegistryEnumeration, public ::testing::WithParamInterface<WalkCase> {
protected:
    void TearDown() override { registry_testing::SetStatementObserver(nullptr); }

    // Fills a key of its own with `count` entries, walks it by index to the end while commits go on (as the case
    // says), and returns the work of the walk's calls. Each call must answer what counting would when it begins:
    // the entry at its index, with its data as set last.
    Work Walk(int count) {
        const std::wstring path = L"SOFTWARE\\Enumeration\\Walk" + std::to_wstring(count);
        const bool values = GetParam().listing == Listing::Values;
        Key key = Open(path.c_str());
        // The key's entries in enumeration order, as the commits change them.
        std::vector<Entry> entries;
        for (int i = 0; i < count; ++i) {
            wchar_t name[16];
            std::swprintf(name, 16, L"E%05d", i);
            entries.push_back(Entry{name, static_cast<DWORD>(i)});
            if (values) {
                SetDword(key.Get(), name, static_cast<DWORD>(i));
            } else {
                Key created;
                EXPECT_EQ(
                    RegCreateKeyEx(key.Get(), name, 0, nullptr, 0, KEY_READ, nullptr, created.Out(), nullptr),
                    ERROR_SUCCESS);
                entries.back().data = 0;
            }
        }
        const Target kind = GetParam().target;
        Key target = kind == Target::OtherKey ? Open(L"SOFTWARE\\Enumeration\\Other") : Open(path.c_str());
        std::optional<WritingProcess> process;
        if (GetParam().commits == Commits::OtherProcess) {
            std::string narrow;
            for (wchar_t c : path) narrow.push_back(static_cast<char>(c));
            process.emplace(values ? "rewrite" : "create-keys", narrow);
        }
        const auto setValue = [&](const std::wstring& name, DWORD data) {
            if (process) {
                EXPECT_TRUE(process->Set(name, data)) << "the other process";
            } else {
                SetDword(target.Get(), name, data);
            }
        };
        const auto addSubkey = [&](const std::wstring& name) {
            if (process) {
                EXPECT_TRUE(process->Create(name)) << "the other process";
            } else {
                Key created;
                EXPECT_EQ(
                    RegCreateKeyEx(target.Get(), name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, created.Out(), nullptr),
                    ERROR_SUCCESS);
            }
            const auto at = std::find_if(entries.begin(), entries.end(),
                                         [&](const Entry& entry) { return Folded(name) < Folded(entry.name); });
            entries.insert(at, Entry{name, 0});
        };
        std::atomic<bool> walking{true};
        std::atomic<DWORD> asked{0};
        std::atomic<DWORD> done{0};
        // The commit asked for before the call for `index`.
        const auto commit = [&](DWORD index) {
            const DWORD stamp = done.load() + 1;
            const bool adding = index < static_cast<DWORD>(count);
            wchar_t name[16];
            switch (kind) {
                case Target::OtherKey: SetDword(target.Get(), L"Stamp", stamp); break;
                case Target::OwnValue: {
                    Entry& entry = entries[std::min<std::size_t>(index, entries.size() - 1)];
                    entry.data = 1'000'000 + stamp;
                    setValue(entry.name, entry.data);
                    break;
                }
                case Target::AddedValue:
                    if (!adding) break;
                    std::swprintf(name, 16, L"A%05u", static_cast<unsigned>(index));
                    entries.push_back(Entry{name, 2'000'000 + stamp});
                    setValue(entries.back().name, entries.back().data);
                    break;
                case Target::SubkeyAddedAfter:
                    // After the original entry of the same number, which is after every entry returned so far.
                    std::swprintf(name, 16, L"E%05u+", static_cast<unsigned>(index));
                    if (adding) addSubkey(name);
                    break;
                case Target::SubkeyAddedBefore:
                    // Before every entry there is.
                    std::swprintf(name, 16, L"D%05u", static_cast<unsigned>(99'999 - index));
                    if (adding) addSubkey(name);
                    break;
            }
            done.store(stamp);
        };
        std::thread writer;
        if (GetParam().commits == Commits::OtherThread) {
            writer = std::thread([&] {
                while (walking.load()) {
                    if (asked.load() > done.load()) {
                        commit(done.load());
                    } else {
                        std::this_thread::yield();
                    }
                }
            });
        }
        std::vector<Entry> seen;
        std::vector<Entry> expected;
        t_work = Work{};
        for (DWORD index = 0;; ++index) {
            const DWORD next = asked.fetch_add(1) + 1;
            if (GetParam().commits != Commits::OtherThread) commit(index);
            while (done.load() < next) std::this_thread::yield();
            t_counting = true;
            const Answer answer = values ? EnumValue(key.Get(), index) : EnumKey(key.Get(), index);
            t_counting = false;
            if (answer.status != ERROR_SUCCESS) {
                EXPECT_EQ(answer.status, ERROR_NO_MORE_ITEMS);
                EXPECT_EQ(index, entries.size()) << "the walk ended early";
                break;
            }
            seen.push_back(answer.entry);
            expected.push_back(index < entries.size() ? entries[index] : Entry{});
        }
        walking = false;
        if (writer.joinable()) writer.join();
        EXPECT_EQ(seen, expected);
        std::printf("walk of %d entries: %zu calls, %llu statements, %llu steps, %u commits (%s)\n", count,
                    seen.size() + 1, static_cast<unsigned long long>(t_work.statements),
                    static_cast<unsigned long long>(t_work.steps), static_cast<unsigned>(done.load()),
                    GetParam().name);
        return t_work;
    }
};

// A walk by index goes on from where it stopped even when other keys of the hive change between its calls, when
// values of its own key are set again, and when entries are added to its key as it goes (one per call, over as many
// calls as the key had entries): twice the entries cost about twice the statements and the work, never four times
// (counting from the first entry again on every call would).
TEST_P(RegistryEnumerationWork, AWalkWhileCommitsGoOnDoesWorkLinearInItsLength) {
    registry_testing::SetStatementObserver(&CountStatement);
    const Work small = Walk(400);
    const Work large = Walk(800);
    ASSERT_GT(small.statements, 0u);
    EXPECT_LE(large.statements * 2, small.statements * 5) << "statements grow faster than the walk";
    EXPECT_LE(large.steps * 2, small.steps * 5) << "work grows faster than the walk";
}

INSTANTIATE_TEST_SUITE_P(
    Walks, RegistryEnumerationWork,
    ::testing::Values(
        WalkCase{"ValuesCommitsBetweenCalls", Listing::Values, Target::OtherKey, Commits::BetweenCalls},
        WalkCase{"ValuesCommitsFromAnotherThread", Listing::Values, Target::OtherKey, Commits::OtherThread},
        WalkCase{"SubkeysCommitsBetweenCalls", Listing::Subkeys, Target::OtherKey, Commits::BetweenCalls},
        WalkCase{"SubkeysCommitsFromAnotherThread", Listing::Subkeys, Target::OtherKey, Commits::OtherThread},
        WalkCase{"ValuesOwnValueSetAgainBetweenCalls", Listing::Values, Target::OwnValue, Commits::BetweenCalls},
        WalkCase{"ValuesOwnValueSetAgainByAnotherProcess", Listing::Values, Target::OwnValue,
                 Commits::OtherProcess},
        WalkCase{"ValuesAddedBetweenCalls", Listing::Values, Target::AddedValue, Commits::BetweenCalls},
        WalkCase{"ValuesAddedFromAnotherThread", Listing::Values, Target::AddedValue, Commits::OtherThread},
        WalkCase{"ValuesAddedByAnotherProcess", Listing::Values, Target::AddedValue, Commits::OtherProcess},
        WalkCase{"SubkeysAddedAfterBetweenCalls", Listing::Subkeys, Target::SubkeyAddedAfter, Commits::BetweenCalls},
        WalkCase{"SubkeysAddedAfterByAnotherProcess", Listing::Subkeys, Target::SubkeyAddedAfter,
                 Commits::OtherProcess},
        WalkCase{"SubkeysAddedBeforeBetweenCalls", Listing::Subkeys, Target::SubkeyAddedBefore,
                 Commits::BetweenCalls},
        WalkCase{"SubkeysAddedBeforeFromAnotherThread", Listing::Subkeys, Target::SubkeyAddedBefore,
                 Commits::OtherThread}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

// Entries read ahead answer the calls after the first while nothing is committed: a long walk runs far fewer
// statements than it makes calls.
TEST_F(RegistryEnumeration, AWalkWithNothingCommittedReadsEntriesAhead) {
    Key key = Open(L"SOFTWARE\\Enumeration\\Quiet");
    constexpr DWORD kCount = 1000;
    for (DWORD i = 0; i < kCount; ++i) {
        SetDword(key.Get(), L"V" + std::to_wstring(i), i);
        Key created;
        ASSERT_EQ(RegCreateKeyEx(key.Get(), (L"K" + std::to_wstring(i)).c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                 created.Out(), nullptr),
                  ERROR_SUCCESS);
    }
    registry_testing::SetStatementObserver(&CountStatement);
    for (const bool values : {true, false}) {
        t_work = Work{};
        DWORD calls = 0;
        t_counting = true;
        while ((values ? EnumValue(key.Get(), calls) : EnumKey(key.Get(), calls)).status == ERROR_SUCCESS) ++calls;
        t_counting = false;
        EXPECT_EQ(calls, kCount);
        std::printf("%s: %u calls, %llu statements\n", values ? "values" : "subkeys", static_cast<unsigned>(calls),
                    static_cast<unsigned long long>(t_work.statements));
        EXPECT_LE(t_work.statements * 8, calls) << (values ? "values" : "subkeys");
    }
    registry_testing::SetStatementObserver(nullptr);
}

// What was read ahead stops answering once another process commits: its new value is found at the end.
TEST_F(RegistryEnumeration, AValueAnotherProcessSetsIsFoundByAWalkThatReadAhead) {
    Key key = Open(kPath);
    ValueModel model;
    for (const wchar_t* name : {L"one", L"two", L"three", L"four"}) {
        SetDword(key.Get(), name, 7);
        model.Set(name, 7);
    }
    ASSERT_EQ(EnumValue(key.Get(), 0), Counted(model.Entries(), 0));
    ASSERT_EQ(EnumValue(key.Get(), 1), Counted(model.Entries(), 1));

    ProcessOptions options;
    options.arguments = {"write", "SOFTWARE\\Enumeration", "Late", "1"};
    std::error_code error;
    Process worker = Process::Start(platform::testing::TestProgram("registry_worker"), options, error);
    ASSERT_FALSE(error) << error.message();
    const ProcessWaitResult result = worker.Wait(kChildBound);
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    ASSERT_EQ(result.exitCode, 0);
    model.Set(L"Late0", 0);

    for (DWORD index = 2; index <= model.Entries().size(); ++index) {
        EXPECT_EQ(EnumValue(key.Get(), index), Counted(model.Entries(), index)) << "index " << index;
    }
}

// A writer of this process held inside its transaction (the hook keeps it there until released).
std::atomic<bool> g_writerInside{false};
std::atomic<bool> g_releaseWriter{false};

void HoldWriter() {
    g_writerInside = true;
    const auto deadline = std::chrono::steady_clock::now() + kChildBound;
    while (!g_releaseWriter.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Entries read ahead answer while another thread of the process is inside a write to the hive (nothing is
// committed yet): the walk does not wait for that write to end.
TEST_F(RegistryEnumeration, AWalkThatReadAheadGoesOnWhileAnotherThreadIsInsideAWrite) {
    Key key = Open(L"SOFTWARE\\Enumeration\\Ahead");
    ValueModel model;
    // Fewer than the first read takes ahead: the walk to the end needs no other read.
    constexpr DWORD kCount = 12;
    for (DWORD i = 0; i < kCount; ++i) {
        SetDword(key.Get(), L"V" + std::to_wstring(i), static_cast<DWORD>(i));
        model.Set(L"V" + std::to_wstring(i), static_cast<DWORD>(i));
    }
    Key other = Open(L"SOFTWARE\\Enumeration\\Other");
    ASSERT_EQ(EnumValue(key.Get(), 0), Counted(model.Entries(), 0));
    g_writerInside = false;
    g_releaseWriter = false;
    registry_testing::SetBeforeCommitHook(&HoldWriter);
    std::thread writer([&] { SetDword(other.Get(), L"Stamp", 1); });
    while (!g_writerInside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> walked{false};
    std::vector<Answer> answers;
    std::thread walker([&] {
        for (DWORD index = 1; index <= kCount; ++index) answers.push_back(EnumValue(key.Get(), index));
        walked = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!walked.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool walkedWhileWriting = walked.load();
    g_releaseWriter = true;
    walker.join();
    writer.join();
    registry_testing::SetBeforeCommitHook(nullptr);
    EXPECT_TRUE(walkedWhileWriting) << "the walk waited for the write to end";
    ASSERT_EQ(answers.size(), kCount);
    for (DWORD index = 1; index <= kCount; ++index) {
        EXPECT_EQ(answers[index - 1], Counted(model.Entries(), index)) << "index " << index;
    }
}

// A restart drops volatile keys without a change on the key being walked: the walk counts again all the same.
TEST_F(RegistryEnumeration, AWalkOverVolatileSubkeysCountsAgainAfterARestart) {
    Key key = Open(kPath);
    for (const wchar_t* name : {L"A", L"B", L"C", L"D"}) {
        Key created;
        ASSERT_EQ(RegCreateKeyEx(key.Get(), name, 0, nullptr, REG_OPTION_VOLATILE, KEY_READ, nullptr, created.Out(),
                                 nullptr),
                  ERROR_SUCCESS);
    }
    for (const wchar_t* name : {L"BB", L"E"}) {
        Key created;
        ASSERT_EQ(RegCreateKeyEx(key.Get(), name, 0, nullptr, 0, KEY_READ, nullptr, created.Out(), nullptr),
                  ERROR_SUCCESS);
    }
    ASSERT_EQ(EnumKey(key.Get(), 0).entry.name, L"A");
    ASSERT_EQ(EnumKey(key.Get(), 1).entry.name, L"B");
    registry_testing::SimulateRestart();
    // Left: BB and E. Index 2 is past the end now, index 1 is E.
    EXPECT_EQ(EnumKey(key.Get(), 2).status, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(EnumKey(key.Get(), 0).entry.name, L"BB");
    EXPECT_EQ(EnumKey(key.Get(), 1).entry.name, L"E");
}

}  // namespace
}  // namespace registry_enumeration_test
}  // namespace platform
