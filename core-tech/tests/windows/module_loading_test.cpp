/*
 * Exercises library loading, export lookup, lazily resolved imports and module file names against
 * a real shared library instead of a mock. The fixture copies a spare library from the host into
 * the system folder of a test machine root as "Cabinet.dll", and tests that use it are skipped
 * where the host has none. Names are passed as pointer and length, so the 11 that recurs is the
 * length of "Cabinet.dll". Expected failures are Win32 codes: 87 invalid parameter, 126 module not
 * found, 127 procedure not found, 193 bad image format. The last test needs no library, as it asks
 * about the running program itself.
 */
#include <gtest/gtest.h>

#include "core_tech/error_category.h"
#include "core_tech/module_helpers.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/CurrentDirectory.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "version_fixtures.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace core_tech::v1 {
namespace module_loading_test {
namespace {

namespace fs = std::filesystem;

std::error_code win32(std::uint32_t code) { return make_win32_error(code); }

// The path's native form is narrow text here, so it is converted before it can be compared with
// the wide names the loader functions return.
std::wstring wide(const fs::path& path) { return platform::Utf8ToWide(path.native()); }

// A machine root whose system folder holds a real library under the name "Cabinet.dll".
class SystemLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path library = testing::spare_system_library();
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on the
        // copied library being there.
        if (library.empty()) GTEST_SKIP() << "no spare system library on this machine";
        system_folder_ = platform::MachinePath(platform::MachinePlace::System32);
        fs::create_directories(system_folder_);
        // copy_file without options fails if the target exists, so each test needs a root in which
        // "Cabinet.dll" has not been created yet.
        fs::copy_file(library, system_folder_ / "Cabinet.dll");
    }

    // Declared before the path so that the machine root already exists when SetUp asks for the
    // system folder, and is destroyed last.
    platform::testing::TestMachineRoot machine_;
    fs::path system_folder_;
};

TEST_F(SystemLibraries, SystemFolderModeLoadsFromTheSystemFolderOnly) {
    // Decoys that must never be loaded: one in the current folder, one beside the program.
    const fs::path decoy_folder = machine_.Path() / "work";
    // Nine bytes of text are no loadable image, so picking the decoy would show up as a failed
    // load. The call also creates the "work" folder that the test switches to below.
    testing::write_file(decoy_folder / "Cabinet.dll", {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 'b'});
    std::error_code error;
    // The current folder belongs to the whole process. It is put back before the first ASSERT,
    // because a failing ASSERT leaves the function at once and later tests would then run inside
    // the decoy folder.
    const fs::path previous = fs::current_path();
    fs::current_path(decoy_folder);
    auto module = load_system_library(system_library_system_folder, L"Cabinet.dll", 11);
    fs::current_path(previous);
    ASSERT_TRUE(module) << module.error().message();
    const auto path = get_module_file_name(module->get());
    ASSERT_TRUE(path) << path.error().message();
    // This form of the name is compared with the canonical path, links resolved, while the win32
    // form below is compared with the path exactly as the fixture built it.
    EXPECT_EQ(fs::path(platform::WideToUtf8(*path)), fs::canonical(system_folder_ / "Cabinet.dll"));
    EXPECT_EQ(get_module_file_name_win32(module->get()).value(), wide(system_folder_ / "Cabinet.dll"));
}

TEST_F(SystemLibraries, ExportsAndMissingExports) {
    auto module = load_system_library(0, L"Cabinet.dll", 11);
    ASSERT_TRUE(module) << module.error().message();
    EXPECT_TRUE(get_proc_address(module->get(), testing::spare_library_export));
    EXPECT_EQ(get_proc_address(module->get(), "NoSuchExport").error(), win32(127));
    // The throwing variant must carry the same code as the returning one and also name the export
    // in its message. FAIL is reached only if the call returns normally.
    try {
        (void)get_proc_address_or_throw(module->get(), "NoSuchExport");
        FAIL() << "no exception";
    } catch (const std::system_error& thrown) {
        EXPECT_EQ(thrown.code(), win32(127));
        EXPECT_NE(std::string(thrown.what()).find("GetProcAddress failed for 'NoSuchExport'"), std::string::npos)
            << thrown.what();
    }
}

TEST_F(SystemLibraries, ModuleHandlesOnlyForLoadedModules) {
    // Holds only while nothing in the process keeps the library loaded, so tests that load it must
    // have released it by their end.
    EXPECT_EQ(get_module_handle(L"Cabinet.dll", 11).error(), win32(126));
    // The result stays in scope to the end of the test, which keeps the module loaded while the
    // second lookup must find the same handle.
    auto loaded = load_library(platform::LOAD_LIBRARY_SEARCH_SYSTEM32, L"Cabinet.dll", 11);
    ASSERT_TRUE(loaded);
    auto again = get_module_handle(L"Cabinet.dll", 11);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->get(), loaded->get());
    // A counted empty name names no module (it is not the program's null name).
    EXPECT_EQ(get_module_handle(nullptr, 0).error(), win32(87));
}

// The name becomes part of the generated test name, so it must be unique and made of letters,
// digits and underscores.
struct load_failure_case {
    const char* name;
    const wchar_t* library;
    std::uint32_t expected;
};

class LoadFailures : public SystemLibraries, public ::testing::WithParamInterface<load_failure_case> {};

TEST_P(LoadFailures, ReportTheLoadersError) {
    if (!fs::exists(system_folder_)) GTEST_SKIP();
    // This file exists but holds four bytes of text, which separates "found but not an image"
    // (193) from "not found" (126); "absent.so" is never created.
    testing::write_file(system_folder_ / "broken.so", {'n', 'o', 'p', 'e'});
    const std::wstring name = GetParam().library;
    EXPECT_EQ(load_library(0, name.c_str(), name.size()).error(), win32(GetParam().expected)) << GetParam().name;
}

// The relative name with a folder part must be refused as a bad parameter, 87, and not reported as
// a module that was searched for and missed.
INSTANTIATE_TEST_SUITE_P(Cases, LoadFailures,
                         ::testing::Values(load_failure_case{"missing", L"absent.so", 126},
                                           load_failure_case{"not_a_library", L"broken.so", 193},
                                           load_failure_case{"relative_with_folder", L"sub\\Cabinet.dll", 87},
                                           load_failure_case{"empty", L"", 87}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemLibraries, CountedNamesAreCopiedNotReadPastTheirLength) {
    // The text is 14 characters long. A length of 11 cuts it to "Cabinet.dll", which loads; 13
    // gives "Cabinet.dllXY", which does not exist. Code that read on to the terminator would fail
    // the first call.
    const wchar_t text[] = L"Cabinet.dllXYZ";
    EXPECT_TRUE(load_library(0, text, 11));
    EXPECT_EQ(load_library(0, text, 13).error(), win32(126));
}

TEST_F(SystemLibraries, LazyImportResolvesOnceAndKeepsAFailure) {
    // The two zeros are the initial state and error. After resolve, the state holds either the
    // export's address or 1 for a failure, and the error then holds the Win32 code.
    lazy_import found{L"Cabinet.dll", 11, testing::spare_library_export, {0}, {0}};
    const std::uintptr_t address = resolve(found);
    // Both 0, which resolve returns on failure, and 1, the failure mark in the state, must stay
    // distinct from a real address.
    ASSERT_GT(address, 1u);
    EXPECT_EQ(found.state.load(), address);
    // Finding the handle now also shows that the library is still loaded after resolve has
    // returned; otherwise the stored address would dangle.
    auto module = get_module_handle(L"Cabinet.dll", 11);
    ASSERT_TRUE(module);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(get_proc_address(module->get(), testing::spare_library_export).value()),
              address);

    lazy_import missing{L"Cabinet.dll", 11, "NoSuchExport", {0}, {0}};
    EXPECT_EQ(resolve(missing), 0u);
    EXPECT_EQ(missing.state.load(), 1u);
    EXPECT_EQ(missing.error.load(), 127u);

    // Here the library itself is missing, so the stored code is 126 and not the 127 of a missing
    // export. The length 9 counts "absent.so".
    lazy_import no_library{L"absent.so", 9, "f", {0}, {0}};
    EXPECT_EQ(resolve(no_library), 0u);
    EXPECT_EQ(no_library.state.load(), 1u);
    EXPECT_EQ(no_library.error.load(), 126u);
}

TEST_F(SystemLibraries, ConcurrentResolutionsAgree) {
    lazy_import record{L"Cabinet.dll", 11, testing::spare_library_export, {0}, {0}};
    constexpr int thread_count = 8;
    std::vector<std::uintptr_t> results(thread_count);
    std::atomic<int> ready{0};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < thread_count; ++i) {
            // Each thread counts itself in and spins until all eight have arrived, so that the
            // calls to resolve overlap. The index is captured by value because the loop changes
            // it, and each thread writes its own element, so the results need no lock.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < thread_count) std::this_thread::yield();
                results[i] = resolve(record);
            });
        }
    }
    // The jthreads were joined when the block above closed, so the results can be read here
    // without synchronisation.
    for (std::uintptr_t result : results) EXPECT_EQ(result, results[0]);
    EXPECT_GT(results[0], 1u);
    EXPECT_EQ(record.state.load(), results[0]);
}

TEST(ModuleFileName, TheProgramsOwnFile) {
    // A null module stands for the running program, and the two path functions must agree on it.
    const auto path = get_module_file_name(nullptr);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(fs::path(platform::WideToUtf8(*path)), fs::canonical(platform::CurrentExecutablePath()));
    EXPECT_EQ(get_module_path(nullptr).value(), *path);
    EXPECT_EQ(get_module_file_name_win32(nullptr).value(), wide(platform::CurrentExecutablePath()));
}

}  // namespace
}  // namespace module_loading_test
}  // namespace core_tech::v1
