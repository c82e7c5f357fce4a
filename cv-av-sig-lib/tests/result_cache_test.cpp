/*
 * Checks a cache that keeps trust flags under a file's journal identity, first with made-up
 * identities and then with real files. Finding and storing compare differently: a find looks at
 * file id and usn only, while a store also adds an entry when the parent, security id or
 * attributes differ. The tests on files follow the order a caller needs: look up, store under the
 * identity that the lookup returned, then look up again. They also show how that identity behaves
 * for links, open handles and rewritten files.
 */
#include "cv-av-sig-lib/trust/result_cache.h"

#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ctp::trust {
namespace {

// Sets only element 0 of the two ids; a test that needs the other half sets file_id[1] itself. The
// defaults let a test change one field and keep the rest equal.
journal_info Identity(std::uint64_t id, std::int64_t usn, std::uint64_t parent = 7, std::uint32_t security = 1,
                      std::uint32_t attributes = 0x20) {
    journal_info info;
    info.file_id[0] = id;
    info.parent_file_id[0] = parent;
    info.usn = usn;
    info.security_id = security;
    info.attributes = attributes;
    return info;
}

// With file 10 stored at usn 100, a probe with usn 101 misses, so a changed file is evaluated
// again. A different parent, security id or attributes still hits.
TEST(ResultCache, FindMatchesFileIdAndUsnOnly) {
    result_cache cache;
    cache.store(Identity(10, 100), 0x8, L"/a");

    struct Case {
        journal_info probe;
        bool found;
    } const cases[] = {
        {Identity(10, 100), true},
        {Identity(10, 100, 99, 5, 0x1), true},  // parent, security and attributes are not compared
        {Identity(10, 101), false},             // a newer change of the same file
        {Identity(11, 100), false},
    };
    for (const auto& c : cases) {
        const auto result = result_cache_find(cache, c.probe);
        EXPECT_EQ(result.found, c.found);
        EXPECT_EQ(result.flags, c.found ? 0x8u : 0u);
        // A miss also returns the identity, so the caller can store a result without reading it
        // from the file again.
        ASSERT_TRUE(result.identity.has_value());
    }
}

// Ids that agree in the low half, here 10, but have 3 and 0 in the high half belong to different
// files.
TEST(ResultCache, HighHalfOfTheFileIdCounts) {
    result_cache cache;
    auto stored = Identity(10, 100);
    stored.file_id[1] = 3;
    cache.store(stored, 0x8, L"/a");
    EXPECT_FALSE(cache.find(Identity(10, 100)).found);
    EXPECT_TRUE(cache.find(stored).found);
}

// An identity with file id and usn both 0 stands for no file. It must miss even after being
// stored, or files without an identity would share one result.
TEST(ResultCache, EmptyIdentityNeverMatches) {
    result_cache cache;
    cache.store(Identity(0, 0), 0x8, L"/a");
    EXPECT_FALSE(cache.find(Identity(0, 0)).found);
}

// The counterpart to the empty identity: a usn of 0 is still usable as long as the file id is set.
TEST(ResultCache, ZeroUsnIsLookedUpByFileId) {
    result_cache cache;
    cache.store(Identity(42, 0), 0x18, L"/a");
    const auto result = cache.find(Identity(42, 0));
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.flags, 0x18u);
}

// The second store is dropped rather than overwriting, so the flags stay 0x8 and not 0x10.
TEST(ResultCache, StoreKeepsTheFirstOfEqualIdentities) {
    result_cache cache;
    cache.store(Identity(10, 100), 0x8, L"/first");
    cache.store(Identity(10, 100), 0x10, L"/second");
    ASSERT_EQ(cache.entries().size(), 1u);
    EXPECT_EQ(cache.entries()[0].path, L"/first");
    EXPECT_EQ(cache.find(Identity(10, 100)).flags, 0x8u);
}

// Each later store differs from the first in one field, which makes four entries. The last find
// uses the exact identity of the second entry, yet gets 0x8, because the first entry already
// matches on file id and usn.
TEST(ResultCache, ChangedParentOrSecurityAddsAnEntryButLookupsFindTheOlder) {
    result_cache cache;
    cache.store(Identity(10, 100), 0x8, L"/a");
    cache.store(Identity(10, 100, 8), 0x10, L"/b");
    cache.store(Identity(10, 100, 7, 2), 0x20, L"/c");
    cache.store(Identity(10, 100, 7, 1, 0x21), 0x40, L"/d");
    EXPECT_EQ(cache.entries().size(), 4u);
    EXPECT_EQ(cache.find(Identity(10, 100, 8)).flags, 0x8u);
}

TEST(ResultCache, ClearEmptiesTheCache) {
    result_cache cache;
    cache.store(Identity(10, 100), 0x8, L"/a");
    cache.clear();
    EXPECT_TRUE(cache.entries().empty());
    EXPECT_FALSE(cache.find(Identity(10, 100)).found);
}

// The ids run from 1 to 20. Each thread stores each id 10 times, so 80 stores per id have to end
// in one entry, while finds run in between.
TEST(ResultCache, ConcurrentStoresOfOneFileKeepOneEntry) {
    result_cache cache;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 200; ++i) {
                cache.store(Identity(static_cast<std::uint64_t>(i % 20 + 1), 5), static_cast<trust_flags>(t), L"/x");
                (void)cache.find(Identity(static_cast<std::uint64_t>(i % 20 + 1), 5));
            }
        });
    }
    // Destroying a jthread joins it, so all stores are finished before the entries are read.
    threads.clear();
    EXPECT_EQ(cache.entries().size(), 20u);
}

class ResultCacheOnFiles : public ::testing::Test {
protected:
    // Truncating and rewriting keeps the same file on disk, and with it the file id; replacing the
    // file by a new one would not.
    std::filesystem::path WriteFile(const std::string& name, const std::string& text) {
        const auto path = root_.Path() / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    static std::wstring Wide(const std::filesystem::path& path) { return platform::Utf8ToWide(path.string()); }

    platform::testing::TestMachineRoot root_;
};

TEST_F(ResultCacheOnFiles, SecondLookupOfTheSameFileHits) {
    result_cache cache;
    const auto path = Wide(WriteFile("file.bin", "one"));
    // The handle -1 stands for no open file, so the identity is read through the path.
    const auto first = result_cache_lookup(cache, -1, path);
    ASSERT_TRUE(first.identity.has_value());
    EXPECT_FALSE(first.found);
    EXPECT_NE(first.identity->file_id[0], 0u);
    result_cache_store(cache, *first.identity, 0x8, path);

    const auto second = result_cache_lookup(cache, -1, path);
    EXPECT_TRUE(second.found);
    EXPECT_EQ(second.flags, 0x8u);
}

// A hard link is a second name for one file, so a result stored under the first name is found
// through the other.
TEST_F(ResultCacheOnFiles, HardLinkAndOpenHandleShareTheIdentity) {
    result_cache cache;
    const auto file = WriteFile("file.bin", "one");
    std::filesystem::create_hard_link(file, root_.Path() / "link.bin");
    const auto first = result_cache_lookup(cache, -1, Wide(file));
    ASSERT_TRUE(first.identity.has_value());
    result_cache_store(cache, *first.identity, 0x10, Wide(file));

    EXPECT_TRUE(result_cache_lookup(cache, -1, Wide(root_.Path() / "link.bin")).found);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // With a valid handle the path plays no part in finding the file, which is why a meaningless
    // one will do.
    const auto by_handle = result_cache_lookup(cache, fd, L"ignored");
    ::close(fd);
    EXPECT_TRUE(by_handle.found);
    EXPECT_EQ(by_handle.flags, 0x10u);
}

TEST_F(ResultCacheOnFiles, RewrittenFileGetsANewIdentity) {
    result_cache cache;
    const auto file = WriteFile("file.bin", "one");
    const auto first = result_cache_lookup(cache, -1, Wide(file));
    ASSERT_TRUE(first.identity.has_value());
    result_cache_store(cache, *first.identity, 0x8, Wide(file));

    // The change time has the file system's clock granularity: rewrite until it moves, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    cache_lookup_result again;
    do {
        WriteFile("file.bin", "two");
        again = result_cache_lookup(cache, -1, Wide(file));
        ASSERT_TRUE(again.identity.has_value());
    } while (again.identity->usn == first.identity->usn && std::chrono::steady_clock::now() < deadline);
    // Fails if the loop ended at its deadline, that is, if the change never showed in the usn.
    EXPECT_NE(again.identity->usn, first.identity->usn);
    // The id stays the same after the rewrite, so the usn alone keeps the old result from being
    // used for the new content.
    EXPECT_EQ(again.identity->file_id[0], first.identity->file_id[0]);
    EXPECT_FALSE(again.found);
}

// Without an identity there is nothing to store under, so a caller must check for one before
// storing.
TEST_F(ResultCacheOnFiles, MissingFileGivesNoIdentityAndNoMatch) {
    result_cache cache;
    const auto result = result_cache_lookup(cache, -1, Wide(root_.Path() / "absent.bin"));
    EXPECT_FALSE(result.identity.has_value());
    EXPECT_FALSE(result.found);
}

// Nothing opens a file between the close and the lookup, so the number still refers to no open
// file when it is used.
TEST_F(ResultCacheOnFiles, ClosedHandleGivesNoIdentity) {
    result_cache cache;
    const int fd = ::open(WriteFile("file.bin", "one").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(result_cache_lookup(cache, fd, L"file.bin").identity.has_value());
}

}  // namespace
}  // namespace ctp::trust
