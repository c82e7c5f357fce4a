#include "InstallCore/src/DataModel/OverlayManager.h"
#include "InstallCore/src/DataModel/Settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Overlay = std::vector<int>;

// Exposes the lookup walk so tests can see the order in which derived lookups consult the overlays.
class TestOverlays : public InstallCore::Internal::OverlayManager<Overlay, 7> {
public:
    std::vector<int> NewestFirst() const {
        std::vector<int> ids;
        VisitNewestFirst([&](int id, const Overlay&, const std::wstring*) {
            ids.push_back(id);
            return false;
        });
        return ids;
    }

    const std::wstring* FilterSeenByLookup(int wanted) const {
        const std::wstring* seen = nullptr;
        VisitNewestFirst([&](int id, const Overlay&, const std::wstring* filter) {
            if (id != wanted) return false;
            seen = filter;
            return true;
        });
        return seen;
    }

    int Add(const std::wstring& name, Overlay overlay = {1}) {
        int id = 0;
        EXPECT_TRUE(AddOverlay(name, std::move(overlay), id));
        return id;
    }
};

TEST(OverlayManagerTest, IdsStartAtOneAndRestartAfterUninitialize) {
    TestOverlays overlays;
    ASSERT_TRUE(overlays.Initialize());
    EXPECT_EQ(overlays.Add(L"a"), 1);
    EXPECT_EQ(overlays.Add(L"b"), 2);
    ASSERT_TRUE(overlays.Uninitialize());
    EXPECT_TRUE(overlays.NewestFirst().empty());
    int id = 0;
    EXPECT_FALSE(overlays.FindOverlay(L"a", id));
    EXPECT_EQ(overlays.Add(L"c"), 1);
}

TEST(OverlayManagerTest, OverlaysWorkWithoutInitialize) {
    TestOverlays overlays;
    EXPECT_EQ(overlays.Add(L"a"), 1);
    EXPECT_EQ(overlays.NewestFirst(), (std::vector<int>{1}));
}

TEST(OverlayManagerTest, NamesAreStoredAndFoundLowerCased) {
    TestOverlays overlays;
    const int id = overlays.Add(L"Config\\INI\\Config.ini");
    int found = 0;
    EXPECT_TRUE(overlays.FindOverlay(L"config\\ini\\config.ini", found));
    EXPECT_EQ(found, id);
    std::wstring name = L"untouched";
    EXPECT_TRUE(overlays.GetOverlayName(id, name));
    EXPECT_EQ(name, L"config\\ini\\config.ini");
    EXPECT_FALSE(overlays.GetOverlayName(99, name));
    EXPECT_EQ(name, L"config\\ini\\config.ini");
}

TEST(OverlayManagerTest, RvalueVariantsLowerCaseTheCallersName) {
    TestOverlays overlays;
    int id = 0;
    ASSERT_TRUE(overlays.AddOverlay(std::wstring(L"Main.ZEB"), Overlay{1}, id));
    std::wstring query = L"MAIN.zeb";
    int found = 0;
    EXPECT_TRUE(overlays.FindOverlay(std::move(query), found));
    EXPECT_EQ(query, L"main.zeb");  // lower-cased in place, not moved from
    EXPECT_EQ(found, id);
}

TEST(OverlayManagerTest, OnlyAsciiLettersAreFolded) {
    TestOverlays overlays;
    overlays.Add(L"\u00C4rger");
    int id = 0;
    EXPECT_FALSE(overlays.FindOverlay(L"\u00E4rger", id));
    EXPECT_TRUE(overlays.FindOverlay(L"\u00C4RGER", id));
}

TEST(OverlayManagerTest, FindOverlayReturnsTheOlderOfTwoWithTheSameName) {
    TestOverlays overlays;
    const int older = overlays.Add(L"same");
    overlays.Add(L"SAME");
    int found = 0;
    ASSERT_TRUE(overlays.FindOverlay(L"same", found));
    EXPECT_EQ(found, older);
}

TEST(OverlayManagerTest, FilterRulesAndStorage) {
    TestOverlays overlays;
    EXPECT_FALSE(overlays.SetOverlayFilter(-1, L"x"));
    EXPECT_TRUE(overlays.SetOverlayFilter(42, L"^a.*$"));
    std::wstring filter;
    ASSERT_TRUE(overlays.GetOverlayFilter(42, filter));
    EXPECT_EQ(filter, L"^a.*$");
    EXPECT_TRUE(overlays.SetOverlayFilter(42, L"^b$"));
    ASSERT_TRUE(overlays.GetOverlayFilter(42, filter));
    EXPECT_EQ(filter, L"^b$");

    const int id = overlays.Add(L"a");
    EXPECT_EQ(overlays.FilterSeenByLookup(id), nullptr);
    ASSERT_TRUE(overlays.SetOverlayFilter(id, L"f"));
    ASSERT_NE(overlays.FilterSeenByLookup(id), nullptr);
    EXPECT_EQ(*overlays.FilterSeenByLookup(id), L"f");
}

// A removed overlay's filter must not restrict the unrelated overlay that later gets the same id.
TEST(OverlayManagerTest, FiltersLeaveWithTheirOverlay) {
    TestOverlays overlays;
    ASSERT_TRUE(overlays.Initialize());
    const int first = overlays.Add(L"a");
    const int second = overlays.Add(L"b");
    ASSERT_TRUE(overlays.SetOverlayFilter(first, L"only-a"));
    ASSERT_TRUE(overlays.SetOverlayFilter(second, L"only-b"));

    ASSERT_TRUE(overlays.RemoveOverlay(second));
    std::wstring filter;
    EXPECT_FALSE(overlays.GetOverlayFilter(second, filter));
    EXPECT_TRUE(overlays.GetOverlayFilter(first, filter));

    ASSERT_TRUE(overlays.Uninitialize());
    EXPECT_FALSE(overlays.GetOverlayFilter(first, filter));
    const int reused = overlays.Add(L"c");
    EXPECT_EQ(reused, first);
    EXPECT_EQ(overlays.FilterSeenByLookup(reused), nullptr);
}

TEST(OverlayManagerTest, SwapRefusesEqualOrUnknownIds) {
    TestOverlays overlays;
    const int a = overlays.Add(L"a");
    const int b = overlays.Add(L"b");
    EXPECT_FALSE(overlays.SwapOverlays(a, a));
    EXPECT_FALSE(overlays.SwapOverlays(a, 99));
    EXPECT_FALSE(overlays.SwapOverlays(99, 98));
    EXPECT_EQ(overlays.NewestFirst(), (std::vector<int>{b, a}));
}

TEST(OverlayManagerTest, SwapOfNewestAndOldestChangesTheLookupOrder) {
    TestOverlays overlays;
    const int a = overlays.Add(L"a");
    const int b = overlays.Add(L"b");
    const int c = overlays.Add(L"c");
    ASSERT_TRUE(overlays.SwapOverlays(c, a));
    EXPECT_EQ(overlays.NewestFirst(), (std::vector<int>{a, b, c}));
    std::wstring name;
    ASSERT_TRUE(overlays.GetOverlayName(a, name));
    EXPECT_EQ(name, L"a");  // names travel with their ids
    int found = 0;
    ASSERT_TRUE(overlays.FindOverlay(L"c", found));
    EXPECT_EQ(found, c);
}

TEST(OverlayManagerTest, RemovingTheMiddleOverlayKeepsTheOthersInOrder) {
    TestOverlays overlays;
    const int a = overlays.Add(L"a");
    const int b = overlays.Add(L"b");
    const int c = overlays.Add(L"c");
    EXPECT_FALSE(overlays.RemoveOverlay(99));
    EXPECT_TRUE(overlays.RemoveOverlay(b));
    EXPECT_FALSE(overlays.RemoveOverlay(b));
    EXPECT_EQ(overlays.NewestFirst(), (std::vector<int>{c, a}));
    EXPECT_EQ(overlays.Add(L"d"), 4);  // ids are not reused while the manager lives
}

TEST(OverlayManagerTest, OverlaysOtherThanSettingsAreMovedIn) {
    TestOverlays overlays;
    Overlay overlay{1, 2, 3};
    int id = 0;
    ASSERT_TRUE(overlays.AddOverlay(L"moved", std::move(overlay), id));
    EXPECT_TRUE(overlay.empty());  // NOLINT(bugprone-use-after-move): the move is the contract
}

TEST(OverlayManagerTest, SettingsOverlaysAreCopiedIn) {
    InstallCore::Internal::OverlayManager<InstallCore::Settings, 1> overlays;
    InstallCore::Settings store;
    ASSERT_TRUE(store.SetInt("a.b", 5));
    int id = 0;
    ASSERT_TRUE(overlays.AddOverlay(L"copied", std::move(store), id));
    int value = 0;
    EXPECT_TRUE(store.GetInt("a.b", value));  // NOLINT(bugprone-use-after-move): settings are copied
    EXPECT_EQ(value, 5);
}

TEST(OverlayManagerTest, ConcurrentAddsGetDistinctIds) {
    TestOverlays overlays;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    std::vector<std::vector<int>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int id = 0;
                if (overlays.AddOverlay(L"x", Overlay{t}, id)) ids[t].push_back(id);
                overlays.NewestFirst();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<int> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
    EXPECT_EQ(overlays.NewestFirst().size(), all.size());
}

}  // namespace
