// Which handle each helper of a file reads through in the Windows program
// (entropy_win/shared_handles.h), with the opens made up: the helpers of a
// file found in memory share one handle, opened once however many share it
// and given to close once, by the last; those of any other file, or of one
// that no longer seems in memory, get handles of their own; nothing is
// counted for an open that failed.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "entropy_win/shared_handles.h"

namespace {

using table = shared_handles<std::mutex>;

// Opens `file` as the handle `base` + file, or its own helpers' handles one
// after the other from `base` + 100 * file; counts the opens, refuses when
// `refuse` is set.
struct fake_open {
    file_id base;
    int opens = 0;
    bool refuse = false;
    std::optional<file_id> operator()(file_id file) {
        ++opens;
        if (refuse) return std::nullopt;
        return base == 1000 ? 1000 + file : base + 100 * file + opens;
    }
};

struct fixture : testing::Test {
    table t;
    fake_open shared{1000};
    fake_open own{5000};
    std::optional<file_id> share(file_id f) { return t.share(f, std::ref(shared), std::ref(own)); }
};

using WinSharedHandles = fixture;

TEST_F(WinSharedHandles, OneOpenForEveryHelperOfAFileInMemoryAndOneCloseByTheLast) {
    t.allow(7);
    for (int helper = 0; helper < 5; ++helper) EXPECT_EQ(share(7), 1007) << helper;
    EXPECT_EQ(shared.opens, 1);
    EXPECT_EQ(own.opens, 0);
    for (int helper = 0; helper < 4; ++helper) {
        EXPECT_EQ(t.unshare(7, 1007), std::nullopt) << "closed under helper " << helper;
    }
    EXPECT_EQ(t.unshare(7, 1007), 1007) << "the last helper's unshare gives no handle to close";
    // Closed with its last user: the next helper of that file opens anew.
    EXPECT_EQ(share(7), 1007);
    EXPECT_EQ(shared.opens, 2);
    EXPECT_EQ(t.unshare(7, 1007), 1007);
}

TEST_F(WinSharedHandles, HelpersOfAFileFromTheDiskHaveHandlesOfTheirOwn) {
    const auto a = share(3);
    const auto b = share(3);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(own.opens, 2);
    EXPECT_EQ(shared.opens, 0);
    EXPECT_EQ(t.unshare(3, *a), *a);
    EXPECT_EQ(t.unshare(3, *b), *b);
}

TEST_F(WinSharedHandles, AFileForgottenOrClosedNoLongerShares) {
    t.allow(4);
    EXPECT_EQ(share(4), 1004);
    EXPECT_EQ(t.unshare(4, 1004), 1004);
    t.forget(4);
    const auto mine = share(4);
    ASSERT_TRUE(mine);
    EXPECT_NE(*mine, 1004);
    EXPECT_EQ(t.unshare(4, *mine), *mine);
    // Forgetting a file never allowed changes nothing.
    t.forget(9);
    t.allow(4);
    EXPECT_EQ(share(4), 1004);
    EXPECT_EQ(t.unshare(4, 1004), 1004);
}

// Forgotten while helpers still read through it: closed once, by the last,
// and the helpers after it get handles of their own.
TEST_F(WinSharedHandles, AFileForgottenWhileSharedIsClosedByItsLastUser) {
    t.allow(6);
    EXPECT_EQ(share(6), 1006);
    EXPECT_EQ(share(6), 1006);
    t.forget(6);
    const auto mine = share(6);
    ASSERT_TRUE(mine);
    EXPECT_NE(*mine, 1006);
    EXPECT_EQ(t.unshare(6, *mine), *mine);
    EXPECT_EQ(t.unshare(6, 1006), std::nullopt);
    EXPECT_EQ(t.unshare(6, 1006), 1006);
    // Gone: allowed again, the file opens a shared handle anew.
    t.allow(6);
    EXPECT_EQ(share(6), 1006);
    EXPECT_EQ(shared.opens, 2);
    EXPECT_EQ(t.unshare(6, 1006), 1006);
}

TEST_F(WinSharedHandles, FilesInMemoryHaveHandlesOfTheirOwnToShare) {
    t.allow(1);
    t.allow(2);
    t.allow(1);  // a second guess of the same file
    EXPECT_EQ(share(1), 1001);
    EXPECT_EQ(share(2), 1002);
    EXPECT_EQ(share(1), 1001);
    EXPECT_EQ(shared.opens, 2);
    EXPECT_EQ(t.unshare(1, 1001), std::nullopt);
    EXPECT_EQ(t.unshare(2, 1002), 1002);
    EXPECT_EQ(t.unshare(1, 1001), 1001);
}

TEST_F(WinSharedHandles, AFailedOpenCountsNoUser) {
    t.allow(3);
    shared.refuse = true;
    EXPECT_EQ(share(3), std::nullopt);
    // The next helper tries again.
    shared.refuse = false;
    EXPECT_EQ(share(3), 1003);
    EXPECT_EQ(shared.opens, 2);
    EXPECT_EQ(t.unshare(3, 1003), 1003) << "the refused open was counted as a user";
}

TEST_F(WinSharedHandles, BeyondItsRoomAFileInMemoryIsReadAsFromTheDisk) {
    for (file_id f = 0; f < static_cast<file_id>(table::capacity); ++f) t.allow(f);
    const file_id one_more = table::capacity;
    t.allow(one_more);
    EXPECT_EQ(share(0), 1000);
    const auto mine = share(one_more);
    ASSERT_TRUE(mine);
    EXPECT_NE(*mine, 1000 + one_more);
    EXPECT_EQ(own.opens, 1);
    EXPECT_EQ(t.unshare(one_more, *mine), *mine);
    // Room comes back as a file is closed.
    t.forget(5);
    t.allow(one_more);
    EXPECT_EQ(share(one_more), 1000 + one_more);
}

// Helpers joining and leaving at the same time, as they do when a large
// file is split: one open, and the handle to close given to one of them.
TEST(WinSharedHandlesThreads, HelpersAtTheSameTimeOpenOnceAndCloseOnce) {
    constexpr int helpers = 16;
    for (int round = 0; round < 50; ++round) {
        table t;
        t.allow(5);
        std::atomic<int> opens{0};
        std::atomic<int> closes{0};
        std::atomic<int> wrong{0};
        std::barrier all_shared(helpers);
        std::vector<std::thread> threads;
        threads.reserve(helpers);
        for (int k = 0; k < helpers; ++k) {
            threads.emplace_back([&] {
                const auto h = t.share(
                    5,
                    [&](file_id f) -> std::optional<file_id> {
                        ++opens;
                        return 1000 + f;
                    },
                    [&](file_id) -> std::optional<file_id> {
                        ++wrong;
                        return std::nullopt;
                    });
                if (h != 1005) ++wrong;
                all_shared.arrive_and_wait();
                if (const auto last = t.unshare(5, 1005)) {
                    if (*last != 1005) ++wrong;
                    ++closes;
                }
            });
        }
        for (std::thread& th : threads) th.join();
        ASSERT_EQ(opens.load(), 1) << "round " << round;
        ASSERT_EQ(closes.load(), 1) << "round " << round;
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

}  // namespace
