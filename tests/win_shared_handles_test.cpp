// The Windows program's one handle for all the helpers of a file
// (entropy_win/shared_handles.h), with the opens made up: each file opened
// once however many helpers share it, the handle given to close once, by
// the last, and nothing counted for an open that failed or a table that is
// full.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "entropy_win/shared_handles.h"

namespace {

using table = shared_handles<std::mutex>;

// Opens `file` as the handle 1000 + file, counting the opens; refuses when
// `refuse` is set.
struct fake_open {
    int opens = 0;
    bool refuse = false;
    std::optional<file_id> operator()(file_id file) {
        ++opens;
        if (refuse) return std::nullopt;
        return 1000 + file;
    }
};

TEST(WinSharedHandles, OneOpenForEveryHelperOfAFileAndOneCloseByTheLast) {
    table t;
    fake_open open;
    for (int helper = 0; helper < 5; ++helper) EXPECT_EQ(t.share(7, std::ref(open)), 1007) << helper;
    EXPECT_EQ(open.opens, 1);
    for (int helper = 0; helper < 4; ++helper)
        EXPECT_EQ(t.unshare(7), std::nullopt) << "closed under helper " << helper;
    EXPECT_EQ(t.unshare(7), 1007) << "the last helper's unshare gives no handle to close";
    // Gone with its last user: the next helper of that file opens anew.
    EXPECT_EQ(t.share(7, std::ref(open)), 1007);
    EXPECT_EQ(open.opens, 2);
    EXPECT_EQ(t.unshare(7), 1007);
}

TEST(WinSharedHandles, FilesHaveHandlesOfTheirOwn) {
    table t;
    fake_open open;
    EXPECT_EQ(t.share(1, std::ref(open)), 1001);
    EXPECT_EQ(t.share(2, std::ref(open)), 1002);
    EXPECT_EQ(t.share(1, std::ref(open)), 1001);
    EXPECT_EQ(open.opens, 2);
    EXPECT_EQ(t.unshare(1), std::nullopt);
    EXPECT_EQ(t.unshare(2), 1002);
    EXPECT_EQ(t.unshare(1), 1001);
    EXPECT_EQ(t.unshare(1), std::nullopt) << "a file no longer shared gives nothing to close";
}

TEST(WinSharedHandles, AFailedOpenCountsNoUser) {
    table t;
    fake_open open;
    open.refuse = true;
    EXPECT_EQ(t.share(3, std::ref(open)), std::nullopt);
    EXPECT_EQ(t.unshare(3), std::nullopt);
    // The next helper tries again.
    open.refuse = false;
    EXPECT_EQ(t.share(3, std::ref(open)), 1003);
    EXPECT_EQ(open.opens, 2);
    EXPECT_EQ(t.unshare(3), 1003);
}

TEST(WinSharedHandles, AFullTableOpensNothingMore) {
    table t;
    fake_open open;
    for (file_id f = 0; f < static_cast<file_id>(table::capacity); ++f) ASSERT_EQ(t.share(f, std::ref(open)), 1000 + f);
    const file_id one_more = table::capacity;
    EXPECT_EQ(t.share(one_more, std::ref(open)), std::nullopt);
    EXPECT_EQ(open.opens, static_cast<int>(table::capacity));
    // The files already in it are still shared, and room comes back.
    EXPECT_EQ(t.share(0, std::ref(open)), 1000);
    EXPECT_EQ(t.unshare(0), std::nullopt);
    EXPECT_EQ(t.unshare(0), 1000);
    EXPECT_EQ(t.share(one_more, std::ref(open)), 1000 + one_more);
}

// Helpers joining and leaving at the same time, as they do when a large
// file is split: one open, and the handle to close given to one of them.
TEST(WinSharedHandles, HelpersAtTheSameTimeOpenOnceAndCloseOnce) {
    constexpr int helpers = 16;
    for (int round = 0; round < 50; ++round) {
        table t;
        std::atomic<int> opens{0};
        std::atomic<int> closes{0};
        std::atomic<int> wrong{0};
        std::barrier all_shared(helpers);
        std::vector<std::thread> threads;
        for (int k = 0; k < helpers; ++k) {
            threads.emplace_back([&] {
                const auto h = t.share(5, [&](file_id f) -> std::optional<file_id> {
                    ++opens;
                    return 1000 + f;
                });
                if (h != 1005) ++wrong;
                all_shared.arrive_and_wait();
                if (const auto last = t.unshare(5)) {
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
