// Helper for the registry store's multi-process tests. Modes (paths are below HKEY_LOCAL_MACHINE):
//   write <key> <prefix> <count>   sets <prefix><i> = i (REG_DWORD) for i < count, one transaction each
//   hold <key> <count>             sets committed<i> = i, then starts one more write and stops inside its
//                                  transaction, after writing "ready" to stdout; it waits there to be killed
//   probe <key> <value>            prints the codes of reading and writing calls, one "name=code" per line
//   open <key>                     prints "open=<code>" for opening the key for reading
//   open-at-exit <key>             as open, then once more from an object destroyed at exit after the store
//                                  (made before the store's first use): "exit-open=<code>"
//   user-create <key>              prints "create=<code>" for creating the key below HKEY_CURRENT_USER
//   write-synced <key> <prefix> <count> <folder>
//                                  as write, and each time the store syncs a hive file, its content as synced is
//                                  written to <folder>/<file name>: what a power loss after the process's end keeps
//   read-synced <key> <value> <expected> <folder>
//                                  reads the REG_DWORD value, exits 0 when it is <expected>; records syncs as
//                                  write-synced does
//   rewrite <key>                  for each line "<name> <data>" read from stdin, sets <name> = data (REG_DWORD) and
//                                  then writes "ok" to stdout; exits 0 at the end of stdin
//   create-keys <key>              for each line "<name>" read from stdin, creates the subkey <name> of <key> and
//                                  then writes "ok" to stdout; exits 0 at the end of stdin
//   race <gate> <roots> <rounds> <workers> <index>
//                                  for each round r: waits at the gate file's counter until all workers have come,
//                                  then, in the machine root <roots>/<r>, creates SOFTWARE\Race and sets
//                                  w<index> = r there; at a failure prints "round <r> <call> <code>" and stops
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include "platform/process/EnvironmentVariables.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace platform;

std::wstring Wide(const char* text) { return Utf8ToWide(text); }

int Write(const std::wstring& path, const std::wstring& prefix, int count) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "create failed: %d\n", status);
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        const DWORD value = static_cast<DWORD>(i);
        const std::wstring name = prefix + std::to_wstring(i);
        status = RegSetValueEx(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                               sizeof value);
        if (status != ERROR_SUCCESS) {
            std::fprintf(stderr, "set %d failed: %d\n", i, status);
            return 1;
        }
    }
    RegCloseKey(key);
    return 0;
}

void StopInsideTransaction() {
    static const char kReady[] = "ready\n";
    if (::write(STDOUT_FILENO, kReady, sizeof kReady - 1) < 0) std::_Exit(3);
    for (;;) ::pause();
}

int Hold(const std::wstring& path, int count) {
    if (const int result = Write(path, L"committed", count); result != 0) return result;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return 1;
    registry_testing::SetBeforeCommitHook(&StopInsideTransaction);
    const DWORD value = 1;
    RegSetValueEx(key, L"uncommitted", 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
    return 2;  // not reached: the hook never returns
}

int Probe(const std::wstring& path, const std::wstring& valueName) {
    HKEY key = nullptr;
    std::printf("open-read=%d\n", RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key));
    DWORD size = 0;
    std::printf("query=%d\n", RegQueryValueEx(key, valueName.c_str(), nullptr, nullptr, nullptr, &size));
    std::printf("size=%u\n", size);
    const DWORD value = 7;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    std::printf("set-through-read-handle=%d\n", RegSetValueEx(key, valueName.c_str(), 0, REG_DWORD, bytes, 4));
    RegCloseKey(key);

    HKEY writable = nullptr;
    std::printf("open-write=%d\n", RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &writable));
    std::printf("set-through-root=%d\n", RegSetValueEx(HKEY_LOCAL_MACHINE, L"probe", 0, REG_DWORD, bytes, 4));
    HKEY created = nullptr;
    const std::wstring newPath = path + L"\\new";
    std::printf("create=%d\n", RegCreateKeyEx(HKEY_LOCAL_MACHINE, newPath.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                                              &created, nullptr));
    std::printf("delete=%d\n", RegDeleteKey(HKEY_LOCAL_MACHINE, path.c_str()));
    return 0;
}

int Open(const std::wstring& path) {
    HKEY key = nullptr;
    std::printf("open=%d\n", RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key));
    if (key != nullptr) RegCloseKey(key);
    return 0;
}

// Made before the store's first use, so destroyed after it at exit, as a log provider that logs once more is.
class OpensAtExit {
public:
    explicit OpensAtExit(std::wstring path) : path_(std::move(path)) {}
    ~OpensAtExit() {
        HKEY key = nullptr;
        std::printf("exit-open=%d\n", RegOpenKeyEx(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_READ, &key));
        std::fflush(stdout);
    }

private:
    std::wstring path_;
};

int OpenAtExit(const std::wstring& path) {
    static OpensAtExit atExit(path);
    return Open(path);
}

int UserCreate(const std::wstring& path) {
    HKEY key = nullptr;
    std::printf("create=%d\n", RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                              &key, nullptr));
    if (key != nullptr) RegCloseKey(key);
    return 0;
}

int Rewrite(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return 1;
    char name[64];
    unsigned data = 0;
    while (std::scanf("%63s %u", name, &data) == 2) {
        const DWORD value = data;
        if (RegSetValueEx(key, Wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                          sizeof value) != ERROR_SUCCESS) {
            return 1;
        }
        std::printf("ok\n");
        std::fflush(stdout);
    }
    RegCloseKey(key);
    return 0;
}

int CreateKeys(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_CREATE_SUB_KEY, &key) != ERROR_SUCCESS) return 1;
    char name[64];
    while (std::scanf("%63s", name) == 1) {
        HKEY created = nullptr;
        if (RegCreateKeyEx(key, Wide(name).c_str(), 0, nullptr, 0, KEY_READ, nullptr, &created, nullptr) !=
            ERROR_SUCCESS) {
            return 1;
        }
        RegCloseKey(created);
        std::printf("ok\n");
        std::fflush(stdout);
    }
    RegCloseKey(key);
    return 0;
}

// All workers of a race meet here before each round: a counter in a shared file that each adds one to per round,
// and a mark that a worker failed, which lets the others stop at once.
class Gate {
public:
    explicit Gate(const char* file) {
        const int fd = ::open(file, O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        void* mapped = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (mapped != MAP_FAILED) shared_ = static_cast<Shared*>(mapped);
    }
    ~Gate() {
        if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
    }
    bool Usable() const { return shared_ != nullptr; }

    // False when a worker failed or the others did not come within the bound.
    bool Pass(std::uint32_t round, std::uint32_t workers) {
        shared_->arrived.fetch_add(1);
        const std::uint32_t all = (round + 1) * workers;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (unsigned spins = 0; shared_->arrived.load() < all; ++spins) {
            if (shared_->failed.load() != 0) return false;
            if (spins < 1000) continue;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }
    void Fail() { shared_->failed.store(1); }

private:
    struct Shared {
        std::atomic<std::uint32_t> arrived;
        std::atomic<std::uint32_t> failed;
    };
    Shared* shared_ = nullptr;
};

int Race(const char* gateFile, const std::string& roots, int rounds, int workers, int index) {
    Gate gate(gateFile);
    if (!gate.Usable() || rounds <= 0 || workers <= 0) return 64;
    const std::wstring valueName = L"w" + std::to_wstring(index);
    for (int round = 0; round < rounds; ++round) {
        if (!gate.Pass(static_cast<std::uint32_t>(round), static_cast<std::uint32_t>(workers))) {
            std::printf("round %d: another worker failed or did not come\n", round);
            return 1;
        }
        WriteEnvironmentVariable("QDX_MACHINE_ROOT", roots + "/" + std::to_string(round));
        HKEY key = nullptr;
        LSTATUS status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                        &key, nullptr);
        if (status == ERROR_SUCCESS) {
            const DWORD value = static_cast<DWORD>(round);
            status = RegSetValueEx(key, valueName.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
            RegCloseKey(key);
            if (status != ERROR_SUCCESS) std::printf("round %d set %d\n", round, status);
        } else {
            std::printf("round %d create %d\n", round, status);
        }
        if (status != ERROR_SUCCESS) {
            gate.Fail();
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::string g_syncedFolder;

void KeepSynced(const char* fileName, const std::uint8_t* data, std::size_t size) {
    const std::string path = g_syncedFolder + "/" + fileName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::_Exit(4);
    ::close(fd);
}

int WriteSynced(const std::wstring& path, const std::wstring& prefix, int count, const char* folder) {
    g_syncedFolder = folder;
    registry_testing::SetSyncObserver(&KeepSynced);
    return Write(path, prefix, count);
}

int ReadSynced(const std::wstring& path, const std::wstring& name, DWORD expected, const char* folder) {
    g_syncedFolder = folder;
    registry_testing::SetSyncObserver(&KeepSynced);
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 1;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status = RegQueryValueEx(key, name.c_str(), nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&value),
                                           &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || value != expected) {
        std::fprintf(stderr, "read %d, value %u\n", status, static_cast<unsigned>(value));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 5) return Write(Wide(argv[2]), Wide(argv[3]), std::atoi(argv[4]));
    if (mode == "write-synced" && argc == 6) {
        return WriteSynced(Wide(argv[2]), Wide(argv[3]), std::atoi(argv[4]), argv[5]);
    }
    if (mode == "read-synced" && argc == 6) {
        return ReadSynced(Wide(argv[2]), Wide(argv[3]), static_cast<DWORD>(std::atoi(argv[4])), argv[5]);
    }
    if (mode == "hold" && argc == 4) return Hold(Wide(argv[2]), std::atoi(argv[3]));
    if (mode == "probe" && argc == 4) return Probe(Wide(argv[2]), Wide(argv[3]));
    if (mode == "open" && argc == 3) return Open(Wide(argv[2]));
    if (mode == "open-at-exit" && argc == 3) return OpenAtExit(Wide(argv[2]));
    if (mode == "user-create" && argc == 3) return UserCreate(Wide(argv[2]));
    if (mode == "rewrite" && argc == 3) return Rewrite(Wide(argv[2]));
    if (mode == "create-keys" && argc == 3) return CreateKeys(Wide(argv[2]));
    if (mode == "race" && argc == 7) {
        return Race(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    }
    std::fprintf(stderr, "usage: registry_worker write|hold|probe|open|user-create|rewrite|create-keys|race ...\n");
    return 64;
}
