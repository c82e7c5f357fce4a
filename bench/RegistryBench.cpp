// Registry reads and writes against a fresh machine root: the installer opens and queries keys on every start and
// flow step, and writes settings and its uninstall entry. The query benchmark also times a bare SQLite lookup of
// the same row and reports how many times slower the full registry call is.
#include "platform/MachineLayout.h"
#include "platform/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace platform;

constexpr const wchar_t* kKeyPath = L"SOFTWARE\\Bench\\Product";

std::unique_ptr<platform::testing::TestMachineRoot> g_machine;

void Populate() {
    HKEY key = nullptr;
    RegCreateKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string text = u"C:\\Program Files\\Product";
    RegSetValueEx(key, L"InstallPath", 0, REG_SZ, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                  static_cast<DWORD>((text.size() + 1) * 2));
    for (int i = 0; i < 50; ++i) {
        const DWORD value = static_cast<DWORD>(i);
        RegSetValueEx(key, (L"Setting" + std::to_wstring(i)).c_str(), 0, REG_DWORD,
                      reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
    }
    RegCloseKey(key);
}

// Nanoseconds per bare SQLite lookup of one value row: the floor any store on SQLite stands on.
double SqliteReferenceNanoseconds() {
    const std::string file = (MachinePath(MachinePlace::RegistryStore) / "machine.db").string();
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE folded = 'PRODUCT'", -1, &statement, nullptr);
    sqlite3_step(statement);
    const sqlite3_int64 keyId = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db, "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2", -1, &statement, nullptr);
    constexpr int kRounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(statement, 1, keyId);
        sqlite3_bind_text(statement, 2, "INSTALLPATH", -1, SQLITE_STATIC);
        benchmark::DoNotOptimize(sqlite3_step(statement));
        sqlite3_reset(statement);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return std::chrono::duration<double, std::nano>(elapsed).count() / kRounds;
}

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

void BM_QueryOpenKey(benchmark::State& state) {
    HKEY key = nullptr;
    RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key);
    const double reference = state.thread_index() == 0 ? SqliteReferenceNanoseconds() : 0.0;
    std::uint8_t buffer[256];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DWORD size = sizeof buffer;
        benchmark::DoNotOptimize(RegQueryValueEx(key, L"InstallPath", nullptr, nullptr, buffer, &size));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    RegCloseKey(key);
    if (state.thread_index() == 0 && state.iterations() > 0 && reference > 0) {
        const double ours = std::chrono::duration<double, std::nano>(elapsed).count() / state.iterations();
        state.counters["sqlite_ns"] = reference;
        state.counters["x_sqlite"] = ours / reference;
    }
}
BENCHMARK(BM_QueryOpenKey)->Threads(1)->Threads(4)->UseRealTime();

void BM_SetValue(benchmark::State& state) {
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
BENCHMARK(BM_SetValue)->Threads(1)->Threads(4)->UseRealTime();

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
