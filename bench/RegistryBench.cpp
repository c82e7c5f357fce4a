// Registry reads, writes and enumeration against a fresh machine root: the installer opens and queries keys on every
// start and flow step, writes settings and its uninstall entry, and walks keys such as the uninstall list.
//
// The benchmarks with a reference run it interleaved with ours, in the same process, in rounds: a round times a
// batch of our calls, then the same job done by plain SQLite on a copy of the hive (same schema, same rows, same
// journal settings), so that drift on a shared machine hits both alike. Each reports its comparison through
// qdx_bench::ReportComparison (medians of the rounds, wall and CPU time of the calling thread, `ratio` = our speed /
// plain SQLite's speed).
#include "platform/filesystem/MachineLayout.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;
using qdx_bench::Seconds;
using qdx_bench::Series;

// The goals: ratio = our speed / plain SQLite's speed.
constexpr double kReadGoal = 0.9;
constexpr double kWriteGoal = 0.95;
constexpr double kEnumerationGoal = 0.5;   // at most twice the one ordered SELECT's time
// The same walk while its own key's values are set again all along: each such commit makes it drop what it read ahead
// and read again from its place, so at most four times the ordered SELECT's time.
constexpr double kEnumerationWhileRewrittenGoal = 0.25;
// A walk whose key's own value is set again before every call: at most two and a half times one keyset SELECT per
// value (the call looks at the journal, then reads from its place).
constexpr double kRewrittenWalkGoal = 0.4;
// A walk whose key gets a new value, or a subkey after the walk's place, before a call: at most twice one keyset
// SELECT per entry (the call looks at the journal; what it read ahead still answers unless the subkey falls among
// it). A subkey before its place: at most three times (the call looks at the journal, then reads at its moved place).
constexpr double kAddedWalkGoal = 0.5;
constexpr double kAddedBeforeWalkGoal = 0.33;

constexpr const wchar_t* kKeyPath = L"SOFTWARE\\Bench\\Product";
constexpr const wchar_t* kLargeKeyPath = L"SOFTWARE\\Bench\\Large";
constexpr const wchar_t* kBusyKeyPath = L"SOFTWARE\\Bench\\Busy";
constexpr int kLargeValueCount = 100'000;
// Keys walked while one of their values is set again, or while entries are added to them, by their number of
// entries.
constexpr int kRewrittenSizes[] = {1'000, 4'000, 16'000};
// The store's busy time-out and per-commit sync mode, for the reference connection.
constexpr int kBusyTimeoutMs = 10'000;

std::unique_ptr<platform::testing::TestMachineRoot> g_machine;

std::string HiveFile() { return (MachinePath(MachinePlace::RegistryStore) / "machine.db").string(); }
std::string ReferenceFile() { return (MachinePath(MachinePlace::RegistryStore) / "reference.db").string(); }

sqlite3* OpenPlain(const std::string& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    return statement;
}

std::int64_t KeyIdOf(sqlite3* db, const char* folded) {
    sqlite3_stmt* query = Prepare(db, "SELECT id FROM keys WHERE folded = ?1");
    sqlite3_bind_text(query, 1, folded, -1, SQLITE_STATIC);
    const std::int64_t id = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int64(query, 0) : 0;
    sqlite3_finalize(query);
    return id;
}

void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
}

std::wstring RewrittenKeyPath(int count) { return L"SOFTWARE\\Bench\\Rewritten" + std::to_wstring(count); }
std::string RewrittenKeyFolded(int count) { return "REWRITTEN" + std::to_string(count); }

// What a filled key holds: values (Value000000 ... = 0 ..., REG_DWORD) or subkeys (Key000000 ...).
enum class Entries { Values, Subkeys };

// A large key's entries go in through SQLite in one transaction: a hundred thousand calls, each its own transaction,
// would take longer than the benchmark.
void FillKey(const wchar_t* path, const char* folded, int count, Entries entries = Entries::Values) {
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCloseKey(key);
    sqlite3* db = OpenPlain(HiveFile());
    const std::int64_t keyId = KeyIdOf(db, folded);
    const bool values = entries == Entries::Values;
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert =
        Prepare(db, values ? "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, 4, ?4)"
                           : "INSERT INTO keys(parent, name, folded, volatile, last_write) VALUES(?1, ?2, ?3, 0, 0)");
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, values ? "Value%06d" : "Key%06d", i);
        char foldedName[32];
        std::snprintf(foldedName, sizeof foldedName, values ? "VALUE%06d" : "KEY%06d", i);
        const std::uint32_t data = static_cast<std::uint32_t>(i);
        sqlite3_bind_int64(insert, 1, keyId);
        sqlite3_bind_text(insert, 2, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, foldedName, -1, SQLITE_TRANSIENT);
        if (values) sqlite3_bind_blob(insert, 4, &data, sizeof data, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// What a walk's key gets before each call: a value (it goes after every value), a subkey whose name sorts after
// the entry the walk returned last, or one whose name sorts before every entry (the next index answers the entry
// returned last again).
enum class Added { Value, SubkeyAfter, SubkeyBefore };

std::wstring AddedKeyPath(Added added, int count) {
    return L"SOFTWARE\\Bench\\Added" + std::to_wstring(static_cast<int>(added)) + L"_" + std::to_wstring(count);
}
std::string AddedKeyFolded(Added added, int count) {
    return "ADDED" + std::to_string(static_cast<int>(added)) + "_" + std::to_string(count);
}

void Populate() {
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string text = u"C:\\Program Files\\Product";
    RegSetValueEx(key, L"InstallPath", 0, REG_SZ, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                  static_cast<DWORD>((text.size() + 1) * 2));
    for (int i = 0; i < 50; ++i) SetDword(key, (L"Setting" + std::to_wstring(i)).c_str(), static_cast<DWORD>(i));
    SetDword(key, L"Counter", 0);
    RegCloseKey(key);
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, kBusyKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    SetDword(key, L"Stamp", 0);
    RegCloseKey(key);
    FillKey(kLargeKeyPath, "LARGE", kLargeValueCount);
    for (const int count : kRewrittenSizes) {
        FillKey(RewrittenKeyPath(count).c_str(), RewrittenKeyFolded(count).c_str(), count);
        FillKey(AddedKeyPath(Added::Value, count).c_str(), AddedKeyFolded(Added::Value, count).c_str(), count);
        for (const Added added : {Added::SubkeyAfter, Added::SubkeyBefore}) {
            FillKey(AddedKeyPath(added, count).c_str(), AddedKeyFolded(added, count).c_str(), count, Entries::Subkeys);
        }
    }
    // The reference: a copy of the hive with the same schema, rows and row ids, opened with the store's settings.
    // The hive is compacted first and its log emptied, so that both files have the same pages in the same places
    // and both logs start empty: a fresh copy beside a hive grown row by row would not be doing the same I/O.
    sqlite3* hive = OpenPlain(HiveFile());
    sqlite3_exec(hive, "VACUUM", nullptr, nullptr, nullptr);
    sqlite3_exec(hive, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_exec(hive, ("VACUUM INTO '" + ReferenceFile() + "'").c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(hive);
}

// A plain connection to the reference copy, with the store's journal settings.
class Reference {
public:
    Reference() : db_(OpenPlain(ReferenceFile())) {
        sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    }
    ~Reference() {
        for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
        sqlite3_close(db_);
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    sqlite3* Db() const { return db_; }
    sqlite3_stmt* Statement(const char* sql) {
        statements_.push_back(Prepare(db_, sql));
        return statements_.back();
    }

private:
    sqlite3* db_;
    std::vector<sqlite3_stmt*> statements_;
};

// What the store's value write does, in plain SQLite on the reference copy, in one transaction per value: the value
// row, the key's last-write time and the change-journal row that watchers in other processes read.
class PlainValueWriter {
public:
    // `folded`: the key's folded name; `path`: its folded path, as the journal keeps it.
    PlainValueWriter(Reference& reference, const char* folded, const char* path, const char* name,
                     const char* foldedName)
        : reference_(reference),
          keyId_(KeyIdOf(reference.Db(), folded)),
          path_(path),
          name_(name),
          foldedName_(foldedName),
          begin_(reference.Statement("BEGIN IMMEDIATE")),
          put_(reference.Statement(
              "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data")),
          touch_(reference.Statement("UPDATE keys SET last_write = ?2 WHERE id = ?1")),
          journal_(reference.Statement("INSERT INTO changes(path, kind) VALUES(?1, ?2)")),
          trim_(reference.Statement("DELETE FROM changes WHERE seq <= ?1")),
          commit_(reference.Statement("COMMIT")) {}

    void Set(const DWORD& value) { Put(name_, foldedName_, value); }

    // A value of any name: a new one is added.
    void Put(const char* name, const char* foldedName, const DWORD& value) {
        Run(begin_);
        sqlite3_bind_int64(put_, 1, keyId_);
        sqlite3_bind_text(put_, 2, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(put_, 3, foldedName, -1, SQLITE_STATIC);
        sqlite3_bind_int(put_, 4, static_cast<int>(REG_DWORD));
        sqlite3_bind_blob(put_, 5, &value, sizeof value, SQLITE_STATIC);
        Run(put_);
        sqlite3_bind_int64(touch_, 1, keyId_);
        sqlite3_bind_int64(touch_, 2, std::chrono::system_clock::now().time_since_epoch().count());
        Run(touch_);
        sqlite3_bind_text(journal_, 1, path_, -1, SQLITE_STATIC);
        sqlite3_bind_int(journal_, 2, 4);
        Run(journal_);
        // The journal is trimmed as the store trims it.
        if (const sqlite3_int64 sequence = sqlite3_last_insert_rowid(reference_.Db()); sequence % 256 == 0) {
            sqlite3_bind_int64(trim_, 1, sequence - 4096);
            Run(trim_);
        }
        Run(commit_);
    }

private:
    static void Run(sqlite3_stmt* statement) {
        sqlite3_step(statement);
        sqlite3_reset(statement);
    }

    Reference& reference_;
    const std::int64_t keyId_;
    const char* path_;
    const char* name_;
    const char* foldedName_;
    sqlite3_stmt* begin_;
    sqlite3_stmt* put_;
    sqlite3_stmt* touch_;
    sqlite3_stmt* journal_;
    sqlite3_stmt* trim_;
    sqlite3_stmt* commit_;
};

// What the store's subkey creation does, in plain SQLite on the reference copy, in one transaction per key: the key
// row, its parent's last-write time and the change-journal row.
class PlainSubkeyAdder {
public:
    PlainSubkeyAdder(Reference& reference, const char* folded, const char* path)
        : parentId_(KeyIdOf(reference.Db(), folded)),
          path_(path),
          begin_(reference.Statement("BEGIN IMMEDIATE")),
          insert_(reference.Statement(
              "INSERT INTO keys(parent, name, folded, volatile, last_write) VALUES(?1, ?2, ?3, 0, ?4)")),
          touch_(reference.Statement("UPDATE keys SET last_write = ?2 WHERE id = ?1")),
          journal_(reference.Statement("INSERT INTO changes(path, kind) VALUES(?1, 1)")),
          commit_(reference.Statement("COMMIT")) {}

    void Add(const char* name, const char* folded) {
        const std::int64_t now = std::chrono::system_clock::now().time_since_epoch().count();
        Run(begin_);
        sqlite3_bind_int64(insert_, 1, parentId_);
        sqlite3_bind_text(insert_, 2, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert_, 3, folded, -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert_, 4, now);
        Run(insert_);
        sqlite3_bind_int64(touch_, 1, parentId_);
        sqlite3_bind_int64(touch_, 2, now);
        Run(touch_);
        const std::string child = path_ + "\\" + folded;
        sqlite3_bind_text(journal_, 1, child.c_str(), -1, SQLITE_TRANSIENT);
        Run(journal_);
        Run(commit_);
    }

private:
    static void Run(sqlite3_stmt* statement) {
        sqlite3_step(statement);
        sqlite3_reset(statement);
    }

    const std::int64_t parentId_;
    const std::string path_;
    sqlite3_stmt* begin_;
    sqlite3_stmt* insert_;
    sqlite3_stmt* touch_;
    sqlite3_stmt* journal_;
    sqlite3_stmt* commit_;
};

// CPU time of the calling thread: a writer thread running beside a walk is not the walk's work.
double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Times one side's job: wall and CPU seconds into `series`; returns the wall seconds.
template <class Job>
double TimeInto(Series& series, Job&& job) {
    const double cpu = ThreadCpuSeconds();
    const auto start = Clock::now();
    job();
    const double wall = Seconds(Clock::now() - start);
    series.Add(wall, ThreadCpuSeconds() - cpu);
    return wall;
}

// Batches of both sides, interleaved: one round is a batch of ours and the same batch of the reference, the side
// that goes first taking turns from round to round. A fixed order favours the second batch of every round (it finds
// the caches warm and the file system's work of the first one done): two plain sides timed in a fixed order differ
// by up to 5%.
class Rounds {
public:
    template <class Ours, class Plain>
    void Run(benchmark::State& state, int batch, double goal, Ours&& ours, Plain&& plain) {
        std::size_t round = 0;
        for (auto _ : state) {
            double oursTime = 0;
            qdx_bench::RunBothInTurn(
                round++,
                [&] {
                    oursTime = TimeInto(ours_, [&] {
                        for (int i = 0; i < batch; ++i) ours();
                    });
                },
                [&] {
                    TimeInto(plain_, [&] {
                        for (int i = 0; i < batch; ++i) plain();
                    });
                });
            state.SetIterationTime(oursTime);
        }
        qdx_bench::ReportComparison(state, ours_, plain_, goal);
        state.counters["ours_ns_per_call"] = ours_.WallMs() * 1e6 / batch;
        state.counters["ref_ns_per_call"] = plain_.WallMs() * 1e6 / batch;
        state.SetItemsProcessed(state.iterations() * batch);
    }

private:
    Series ours_;
    Series plain_;
};

void BM_OpenQueryClose(benchmark::State& state) {
    std::uint8_t buffer[256];
    for (auto _ : state) {
        HKEY key = nullptr;
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key);
        DWORD size = sizeof buffer;
        benchmark::DoNotOptimize(RegQueryValueEx(key, L"InstallPath", nullptr, nullptr, buffer, &size));
        RegCloseKey(key);
    }
}
BENCHMARK(BM_OpenQueryClose);

// A value read through an open key; the reference reads the same row by key id and folded name, each read its
// own transaction.
void BM_QueryOpenKey(benchmark::State& state) {
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key);
    Reference reference;
    const std::int64_t keyId = KeyIdOf(reference.Db(), "PRODUCT");
    sqlite3_stmt* query = reference.Statement("SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2");
    std::uint8_t buffer[256];
    Rounds rounds;
    rounds.Run(
        state, 200, kReadGoal,
        [&] {
            DWORD size = sizeof buffer;
            DWORD type = 0;
            benchmark::DoNotOptimize(RegQueryValueEx(key, L"InstallPath", nullptr, &type, buffer, &size));
        },
        [&] {
            sqlite3_bind_int64(query, 1, keyId);
            sqlite3_bind_text(query, 2, "INSTALLPATH", -1, SQLITE_STATIC);
            if (sqlite3_step(query) == SQLITE_ROW) {
                benchmark::DoNotOptimize(sqlite3_column_int(query, 0));
                const int size = sqlite3_column_bytes(query, 1);
                std::memcpy(buffer, sqlite3_column_blob(query, 1), static_cast<std::size_t>(size));
            }
            sqlite3_reset(query);
        });
    RegCloseKey(key);
}
BENCHMARK(BM_QueryOpenKey)->UseManualTime();

void BM_QueryOpenKeyThreads(benchmark::State& state) {
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key);
    std::uint8_t buffer[256];
    for (auto _ : state) {
        DWORD size = sizeof buffer;
        benchmark::DoNotOptimize(RegQueryValueEx(key, L"InstallPath", nullptr, nullptr, buffer, &size));
    }
    RegCloseKey(key);
}
BENCHMARK(BM_QueryOpenKeyThreads)->Threads(4)->UseRealTime();

// A value write through an open key, against PlainValueWriter. Ours also asks after each commit whether any process waits for the hive's changes (one lock query), and with
// nobody waiting leaves the hive file's time, which is what wakes waiting processes, alone.
void BM_SetValue(benchmark::State& state) {
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_ALL_ACCESS, &key);
    Reference reference;
    PlainValueWriter plain(reference, "PRODUCT", "SOFTWARE\\BENCH\\PRODUCT", "Counter", "COUNTER");
    DWORD ourValue = 0;
    DWORD plainValue = 0;
    Rounds rounds;
    rounds.Run(
        state, 20, kWriteGoal,
        [&] {
            ++ourValue;
            benchmark::DoNotOptimize(
                RegSetValueEx(key, L"Counter", 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&ourValue), 4));
        },
        [&] {
            ++plainValue;
            plain.Set(plainValue);
        });
    RegCloseKey(key);
}
BENCHMARK(BM_SetValue)->UseManualTime();

void BM_SetValueThreads(benchmark::State& state) {
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_ALL_ACCESS, &key);
    DWORD value = 0;
    for (auto _ : state) {
        ++value;
        benchmark::DoNotOptimize(
            RegSetValueEx(key, L"Counter", 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), 4));
    }
    RegCloseKey(key);
}
BENCHMARK(BM_SetValueThreads)->Threads(4)->UseRealTime();

void BM_CreateAndDeleteKey(benchmark::State& state) {
    for (auto _ : state) {
        HKEY key = nullptr;
        RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench\\Scratch", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr);
        RegCloseKey(key);
        benchmark::DoNotOptimize(RegDeleteKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench\\Scratch"));
    }
}
BENCHMARK(BM_CreateAndDeleteKey);

// The store's statements run by the walking thread while `t_counting` is set.
thread_local bool t_counting = false;
thread_local std::uint64_t t_statements = 0;

void CountStatement(std::uint64_t) {
    if (t_counting) ++t_statements;
}

// A DWORD value of a key that the hive and the reference copy both have: where a writer's commits go.
struct WrittenValue {
    const wchar_t* keyPath;
    const char* keyFolded;    // the key's folded name
    const char* journalPath;  // its folded path, as the journal keeps it
    const wchar_t* name;
    const char* plainName;
    const char* foldedName;
};

// Another key's value: what an installer's other threads or processes change while one of them walks a key.
constexpr WrittenValue kOtherKeyValue{kBusyKeyPath, "BUSY", "SOFTWARE\\BENCH\\BUSY", L"Stamp", "Stamp", "STAMP"};
// The first value of the large key, set again (no value added or removed) while the key is walked.
constexpr WrittenValue kLargeKeyValue{kLargeKeyPath, "LARGE", "SOFTWARE\\BENCH\\LARGE", L"Value000000", "Value000000",
                                      "VALUE000000"};

// Sets a value while it lives, one commit every `pause`. The same commits go to the reference copy, through a
// connection of their own, so that the reference walks read a file that changes under them as the hive does.
class ValueWriter {
public:
    ValueWriter(const WrittenValue& target, std::chrono::microseconds pause) {
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, target.keyPath, 0, KEY_ALL_ACCESS, &key_);
        thread_ = std::thread([this, target, pause] {
            Reference reference;
            PlainValueWriter plain(reference, target.keyFolded, target.journalPath, target.plainName,
                                   target.foldedName);
            DWORD value = 0;
            while (running_.load()) {
                ++value;
                RegSetValueEx(key_, target.name, 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), 4);
                plain.Set(value);
                commits_.fetch_add(1);
                std::this_thread::sleep_for(pause);
            }
        });
    }
    ~ValueWriter() {
        running_ = false;
        thread_.join();
        RegCloseKey(key_);
    }
    ValueWriter(const ValueWriter&) = delete;
    ValueWriter& operator=(const ValueWriter&) = delete;

    std::uint64_t Commits() const { return commits_.load(); }

private:
    HKEY key_ = nullptr;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> commits_{0};
    std::thread thread_;
};

// Every value of a key of a hundred thousand, index by index, name, type and data, against one ordered SELECT
// stepping through all rows (what the walk costs when nothing has to answer call by call). A second reference is
// one keyset SELECT per value, each its own transaction, as a call that must see every commit before it does.
// With the argument 1, another thread commits to another key of the hive and of the reference copy all along
// (ValueWriter; on one pinned core its commits take turns with every walk); with 2, it sets the first value of the
// walked key itself again, each commit a data-only rewrite that adds or removes no value. `statements_per_walk`
// counts the store's statements in one of our walks.
void BM_EnumerateLargeKey(benchmark::State& state) {
    const bool whileWriting = state.range(0) != 0;
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, kLargeKeyPath, 0, KEY_READ, &key);
    Reference reference;
    const std::int64_t keyId = KeyIdOf(reference.Db(), "LARGE");
    sqlite3_stmt* all = reference.Statement("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY id");
    sqlite3_stmt* next =
        reference.Statement("SELECT id, name, type, data FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT 1");
    Series ours;
    Series ordered;
    Series perValue;
    std::string name;
    std::vector<std::uint8_t> data;
    const auto keep = [&](sqlite3_stmt* row, int column) {
        name.assign(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                    static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
        benchmark::DoNotOptimize(sqlite3_column_int(row, column + 1));
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, column + 2));
        data.assign(bytes, bytes + sqlite3_column_bytes(row, column + 2));
    };
    std::unique_ptr<ValueWriter> writer;
    if (whileWriting) {
        writer = std::make_unique<ValueWriter>(state.range(0) == 2 ? kLargeKeyValue : kOtherKeyValue,
                                               std::chrono::microseconds(200));
    }
    std::uint64_t commitsDuringOurWalks = 0;
    registry_testing::SetStatementObserver(&CountStatement);
    t_statements = 0;
    int round = 0;
    for (auto _ : state) {
        DWORD count = 0;
        double oursTime = 0;
        const auto walkOurs = [&] {
            const std::uint64_t commitsBefore = writer ? writer->Commits() : 0;
            t_counting = true;
            oursTime = TimeInto(ours, [&] {
                for (;; ++count) {
                    wchar_t valueName[64];
                    DWORD length = 64;
                    DWORD type = 0;
                    std::uint8_t buffer[16];
                    DWORD size = sizeof buffer;
                    if (RegEnumValue(key, count, valueName, &length, nullptr, &type, buffer, &size) != ERROR_SUCCESS) {
                        break;
                    }
                }
            });
            t_counting = false;
            if (writer) commitsDuringOurWalks += writer->Commits() - commitsBefore;
        };
        const auto walkOrdered = [&] {
            TimeInto(ordered, [&] {
                sqlite3_bind_int64(all, 1, keyId);
                while (sqlite3_step(all) == SQLITE_ROW) keep(all, 0);
                sqlite3_reset(all);
            });
        };
        const auto walkPerValue = [&] {
            TimeInto(perValue, [&] {
                std::int64_t last = 0;
                for (;;) {
                    sqlite3_bind_int64(next, 1, keyId);
                    sqlite3_bind_int64(next, 2, last);
                    const bool row = sqlite3_step(next) == SQLITE_ROW;
                    if (row) {
                        last = sqlite3_column_int64(next, 0);
                        keep(next, 1);
                    }
                    sqlite3_reset(next);
                    if (!row) break;
                }
            });
        };
        // Each walk goes first, second and third in turn (see Rounds).
        const std::function<void()> walks[] = {walkOurs, walkOrdered, walkPerValue};
        for (int i = 0; i < 3; ++i) walks[(round + i) % 3]();
        ++round;
        if (count != kLargeValueCount) state.SkipWithError("the large key lost values");
        state.SetIterationTime(oursTime);
    }
    writer.reset();
    RegCloseKey(key);
    registry_testing::SetStatementObserver(nullptr);
    qdx_bench::ReportComparison(state, ours, ordered,
                                state.range(0) == 2 ? kEnumerationWhileRewrittenGoal : kEnumerationGoal);
    state.counters["statements_per_walk"] =
        static_cast<double>(t_statements) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["per_value_select_ms"] = perValue.WallMs();
    state.counters["ratio_per_value_select"] = ours.WallMs() > 0 ? perValue.WallMs() / ours.WallMs() : 0;
    if (whileWriting) {
        state.counters["commits_per_walk"] =
            static_cast<double>(commitsDuringOurWalks) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    }
}
BENCHMARK(BM_EnumerateLargeKey)
    ->ArgName("while_writing")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// Wall and CPU seconds of many short calls, each timed on its own, added up.
class CallTimes {
public:
    template <class Call>
    auto Time(Call&& call) {
        const double cpu = ThreadCpuSeconds();
        const auto start = Clock::now();
        const auto result = call();
        wall_ += Seconds(Clock::now() - start);
        cpu_ += ThreadCpuSeconds() - cpu;
        return result;
    }
    void Into(Series& series) const { series.Add(wall_, cpu_); }

private:
    double wall_ = 0;
    double cpu_ = 0;
};

// A walk of a key by index while, before every call, a value of the key that is there already gets new data (a
// rewrite: no value is added or removed), as a program that updates the values of a key it lists does. Against the
// same walk in plain SQLite on the reference copy: one keyset SELECT per value, each its own transaction, after the
// same rewrite of the same value there (PlainValueWriter). Only the walk's calls are timed, each on its own, on both
// sides; the rewrites are not. `ours_us_per_value` stays flat as the key grows when a rewrite leaves the walk its
// place; counting from the first value again after each one would make it grow with the key.
void BM_EnumerateWhileItsValueIsSetAgain(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::wstring path = RewrittenKeyPath(count);
    const std::string folded = RewrittenKeyFolded(count);
    const std::string journalPath = "SOFTWARE\\BENCH\\" + folded;
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    Reference reference;
    PlainValueWriter plain(reference, folded.c_str(), journalPath.c_str(), "Value000000", "VALUE000000");
    const std::int64_t keyId = KeyIdOf(reference.Db(), folded.c_str());
    sqlite3_stmt* next =
        reference.Statement("SELECT id, name, type, data FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT 1");
    Series ours;
    Series keyset;
    DWORD stamp = 0;
    std::string name;
    std::vector<std::uint8_t> data;
    std::size_t round = 0;
    for (auto _ : state) {
        int found = 0;
        double oursTime = 0;
        const auto walkOurs = [&] {
            CallTimes times;
            for (DWORD index = 0;; ++index) {
                ++stamp;
                RegSetValueEx(key, L"Value000000", 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&stamp), 4);
                const LSTATUS status = times.Time([&] {
                    wchar_t valueName[64];
                    DWORD length = 64;
                    DWORD type = 0;
                    std::uint8_t buffer[16];
                    DWORD size = sizeof buffer;
                    return RegEnumValue(key, index, valueName, &length, nullptr, &type, buffer, &size);
                });
                if (status != ERROR_SUCCESS) break;
                ++found;
            }
            times.Into(ours);
            oursTime = ours.wall.back();
        };
        const auto walkPlain = [&] {
            CallTimes times;
            std::int64_t last = 0;
            for (;;) {
                ++stamp;
                plain.Set(stamp);
                const bool row = times.Time([&] {
                    sqlite3_bind_int64(next, 1, keyId);
                    sqlite3_bind_int64(next, 2, last);
                    const bool stepped = sqlite3_step(next) == SQLITE_ROW;
                    if (stepped) {
                        last = sqlite3_column_int64(next, 0);
                        name.assign(reinterpret_cast<const char*>(sqlite3_column_text(next, 1)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(next, 1)));
                        benchmark::DoNotOptimize(sqlite3_column_int(next, 2));
                        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(next, 3));
                        data.assign(bytes, bytes + sqlite3_column_bytes(next, 3));
                    }
                    sqlite3_reset(next);
                    return stepped;
                });
                if (!row) break;
            }
            times.Into(keyset);
        };
        qdx_bench::RunBothInTurn(round++, walkOurs, walkPlain);
        if (found != count) state.SkipWithError("the walk lost values");
        state.SetIterationTime(oursTime);
    }
    RegCloseKey(key);
    qdx_bench::ReportComparison(state, ours, keyset, kRewrittenWalkGoal);
    state.counters["ours_us_per_value"] = ours.WallMs() * 1000 / count;
    state.counters["ref_us_per_value"] = keyset.WallMs() * 1000 / count;
}
BENCHMARK(BM_EnumerateWhileItsValueIsSetAgain)
    ->ArgName("values")
    ->Arg(kRewrittenSizes[0])
    ->Arg(kRewrittenSizes[1])
    ->Arg(kRewrittenSizes[2])
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// The name of the `i`-th entry added to a walk's key, as written and folded.
struct AddedName {
    std::wstring name;
    std::string plain;
    std::string folded;
};

AddedName AddedEntryName(Added added, int i) {
    char plain[32];
    char folded[32];
    switch (added) {
        case Added::Value:
            std::snprintf(plain, sizeof plain, "Added%06d", i);
            std::snprintf(folded, sizeof folded, "ADDED%06d", i);
            break;
        case Added::SubkeyAfter:
            // Right after the original subkey of the same number: after every entry the walk returned so far.
            std::snprintf(plain, sizeof plain, "Key%06d+", i);
            std::snprintf(folded, sizeof folded, "KEY%06d+", i);
            break;
        case Added::SubkeyBefore:
            // Each before the ones added earlier, and before every original.
            std::snprintf(plain, sizeof plain, "Early%06d", 999'999 - i);
            std::snprintf(folded, sizeof folded, "EARLY%06d", 999'999 - i);
            break;
    }
    return AddedName{std::wstring(plain, plain + std::strlen(plain)), plain, folded};
}

// A walk of a key by index while, before each of its first calls (as many as the key has entries), one entry is
// added to the key (see Added): the walk makes twice as many calls as the key had entries. Against the same walk
// in plain SQLite on the reference copy after the same additions there: one keyset SELECT per entry, each its own
// transaction, from the entry returned last (or at it again, after an addition before it). Only the calls that
// follow an addition are timed, each on its own, on both sides; the additions, the rest of the walk and the
// removal of the added entries after it are not. `ours_us_per_entry` stays flat as the key grows when an addition
// leaves the walk its place; counting from the first entry again after each one would make it grow with the key.
void BM_EnumerateWhileEntriesAreAdded(benchmark::State& state) {
    const Added added = static_cast<Added>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const bool values = added == Added::Value;
    const std::wstring path = AddedKeyPath(added, count);
    const std::string folded = AddedKeyFolded(added, count);
    const std::string journalPath = "SOFTWARE\\BENCH\\" + folded;
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    Reference reference;
    PlainValueWriter plainValues(reference, folded.c_str(), journalPath.c_str(), "", "");
    PlainSubkeyAdder plainSubkeys(reference, folded.c_str(), journalPath.c_str());
    const std::int64_t keyId = KeyIdOf(reference.Db(), folded.c_str());
    sqlite3_stmt* nextValue =
        reference.Statement("SELECT id, name, type, data FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT 1");
    sqlite3_stmt* nextSubkey = reference.Statement(
        "SELECT folded, name, class, last_write FROM keys WHERE parent = ?1 AND folded > ?2 ORDER BY folded LIMIT 1");
    sqlite3_stmt* sameSubkey = reference.Statement(
        "SELECT folded, name, class, last_write FROM keys WHERE parent = ?1 AND folded >= ?2 ORDER BY folded "
        "LIMIT 1");
    sqlite3_stmt* removeValues = reference.Statement("DELETE FROM vals WHERE key = ?1 AND folded LIKE 'ADDED%'");
    sqlite3_stmt* removeSubkeys =
        reference.Statement("DELETE FROM keys WHERE parent = ?1 AND (folded LIKE 'EARLY%' OR folded LIKE '%+')");
    std::vector<AddedName> names;
    for (int i = 0; i < count; ++i) names.push_back(AddedEntryName(added, i));
    Series ours;
    Series keyset;
    DWORD stamp = 0;
    std::string name;
    std::string last;
    std::vector<std::uint8_t> data;
    std::size_t round = 0;
    for (auto _ : state) {
        int oursCalls = 0;
        int plainCalls = 0;
        double oursTime = 0;
        const auto walkOurs = [&] {
            CallTimes times;
            for (DWORD index = 0;; ++index) {
                if (index < names.size()) {
                    if (values) {
                        ++stamp;
                        RegSetValueEx(key, names[index].name.c_str(), 0, REG_DWORD,
                                      reinterpret_cast<const std::uint8_t*>(&stamp), 4);
                    } else {
                        HKEY created = nullptr;
                        RegCreateKeyEx(key, names[index].name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &created,
                                       nullptr);
                        RegCloseKey(created);
                    }
                }
                const auto call = [&] {
                    wchar_t entryName[64];
                    DWORD length = 64;
                    if (!values) return RegEnumKeyEx(key, index, entryName, &length, nullptr, nullptr, nullptr, nullptr);
                    DWORD type = 0;
                    std::uint8_t buffer[16];
                    DWORD size = sizeof buffer;
                    return RegEnumValue(key, index, entryName, &length, nullptr, &type, buffer, &size);
                };
                const LSTATUS status = index < names.size() ? times.Time(call) : call();
                if (status != ERROR_SUCCESS) break;
                ++oursCalls;
            }
            times.Into(ours);
            oursTime = ours.wall.back();
            for (const AddedName& entry : names) {
                if (values) {
                    RegDeleteValue(key, entry.name.c_str());
                } else {
                    RegDeleteKey(key, entry.name.c_str());
                }
            }
        };
        const auto walkPlain = [&] {
            CallTimes times;
            std::int64_t lastId = 0;
            last.clear();
            for (int i = 0;; ++i) {
                bool again = false;
                if (i < count) {
                    ++stamp;
                    if (values) {
                        plainValues.Put(names[i].plain.c_str(), names[i].folded.c_str(), stamp);
                    } else {
                        plainSubkeys.Add(names[i].plain.c_str(), names[i].folded.c_str());
                        again = added == Added::SubkeyBefore && i > 0;
                    }
                }
                const auto step = [&] {
                    sqlite3_stmt* next = values ? nextValue : again ? sameSubkey : nextSubkey;
                    sqlite3_bind_int64(next, 1, keyId);
                    if (values) {
                        sqlite3_bind_int64(next, 2, lastId);
                    } else {
                        sqlite3_bind_text(next, 2, last.c_str(), static_cast<int>(last.size()), SQLITE_STATIC);
                    }
                    const bool stepped = sqlite3_step(next) == SQLITE_ROW;
                    if (stepped && values) {
                        lastId = sqlite3_column_int64(next, 0);
                        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(next, 3));
                        data.assign(bytes, bytes + sqlite3_column_bytes(next, 3));
                    } else if (stepped) {
                        last.assign(reinterpret_cast<const char*>(sqlite3_column_text(next, 0)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(next, 0)));
                        benchmark::DoNotOptimize(sqlite3_column_int64(next, 3));
                    }
                    if (stepped) {
                        name.assign(reinterpret_cast<const char*>(sqlite3_column_text(next, 1)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(next, 1)));
                    }
                    sqlite3_reset(next);
                    return stepped;
                };
                const bool row = i < count ? times.Time(step) : step();
                if (!row) break;
                ++plainCalls;
            }
            times.Into(keyset);
            sqlite3_stmt* remove = values ? removeValues : removeSubkeys;
            sqlite3_bind_int64(remove, 1, keyId);
            sqlite3_step(remove);
            sqlite3_reset(remove);
        };
        qdx_bench::RunBothInTurn(round++, walkOurs, walkPlain);
        if (oursCalls != 2 * count || plainCalls != 2 * count) state.SkipWithError("a walk lost entries");
        state.SetIterationTime(oursTime);
    }
    RegCloseKey(key);
    qdx_bench::ReportComparison(state, ours, keyset,
                                added == Added::SubkeyBefore ? kAddedBeforeWalkGoal : kAddedWalkGoal);
    state.counters["ours_us_per_entry"] = ours.WallMs() * 1000 / count;
    state.counters["ref_us_per_entry"] = keyset.WallMs() * 1000 / count;
}
BENCHMARK(BM_EnumerateWhileEntriesAreAdded)
    ->ArgNames({"added", "entries"})
    ->ArgsProduct({{static_cast<int>(Added::Value), static_cast<int>(Added::SubkeyAfter),
                    static_cast<int>(Added::SubkeyBefore)},
                   {kRewrittenSizes[0], kRewrittenSizes[1], kRewrittenSizes[2]}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

void BM_EnumerateValues(benchmark::State& state) {
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key);
    for (auto _ : state) {
        wchar_t name[64];
        for (DWORD index = 0;; ++index) {
            DWORD length = 64;
            if (RegEnumValue(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        }
    }
    RegCloseKey(key);
}
BENCHMARK(BM_EnumerateValues);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    g_machine = std::make_unique<platform::testing::TestMachineRoot>();
    Populate();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_machine.reset();
    return 0;
}
