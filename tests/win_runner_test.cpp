// The runner of the Wine tests (wine_run.h, process.h): a run that does not
// end is stopped at its limit and says what was still running; only Wine's
// own failures are run once more; Wine's processes run without address
// randomisation. Shell commands stand in for Wine, so that each case is
// known to happen.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"
#include "wine_run.h"

namespace {

// A run that does not end within its limit: a process left in its group,
// the run itself, and one that left the group but holds the run's output
// are named in the report, and the group is stopped then, not when the run
// ends by itself.
TEST(WinRunner, StopsARunAtItsLimitAndSaysWhatWasRunning) {
    temp_dir dir;
    const auto r = run_process("/bin/sh", {"sh", "-c", "setsid sleep 4 & sleep 20 & echo $! > member; exec sleep 10"},
                               dir.path().string(), std::chrono::seconds(2));
    EXPECT_EQ(r.status, status_stopped_at_limit);
    const auto members = r.err.find("processes of the run:\n  pid ");
    const auto holders = r.err.find("other processes holding its output open:\n  pid ");
    ASSERT_NE(members, std::string::npos) << r.err;
    ASSERT_NE(holders, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") sleep 10", members), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") sleep 20", members), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") sleep 4", holders), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n    threads: "), std::string::npos) << r.err;
    // The member of the group has been killed: it is gone, a zombie left to
    // its new parent, or (on a busy machine) not yet run since, with the
    // SIGKILL pending.
    std::ifstream member_file(dir.path() / "member");
    std::string member;
    member_file >> member;
    ASSERT_FALSE(member.empty());
    std::ifstream status_file("/proc/" + member + "/status");
    std::string status_text, state;
    bool pending = false;
    for (std::string field; std::getline(status_file, field);) {
        status_text += field + "\n";
        if (field.rfind("State:", 0) == 0) state = field;
        if (field.rfind("SigPnd:", 0) == 0 || field.rfind("ShdPnd:", 0) == 0) {
            pending = pending || (std::stoull(field.substr(7), nullptr, 16) >> (SIGKILL - 1) & 1) != 0;
        }
    }
    const bool dead = state.find("Z (") != std::string::npos || state.find("X (") != std::string::npos;
    EXPECT_TRUE(status_text.empty() || dead || pending) << status_text;
}

// A run that ends within its limit is not touched.
TEST(WinRunner, LeavesARunThatEndsInTime) {
    temp_dir dir;
    const auto r = run_process("/bin/sh", {"sh", "-c", "echo out; echo err >&2; exit 3"}, dir.path().string(),
                               std::chrono::seconds(60));
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.status, 3);
}

struct failure_case {
    const char* name;
    std::string first;  // what the first run prints and its status, as shell commands
    int runs;           // how many runs there must be: 2 after one of Wine's own failures
    std::string out;    // what the result printed
    int status;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class WinRunnerFailures : public testing::TestWithParam<failure_case> {};

// The first run does what the case says, every later one prints "good":
// each run is counted in a file.
TEST_P(WinRunnerFailures, RunsOnceMoreOnlyAfterWinesOwnFailure) {
    const auto& c = GetParam();
    temp_dir dir;
    const std::string script =
        "echo run >> runs; if [ \"$(wc -l < runs)\" -eq 1 ]; then " + c.first + "; else echo good; fi";
    const auto r = wine::run_wine({"sh", "-c", script}, dir.path());
    std::ifstream runs_file(dir.path() / "runs");
    const std::string runs{std::istreambuf_iterator<char>(runs_file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(runs.size() / 4, static_cast<std::size_t>(c.runs));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WinRunnerFailures,
    testing::Values(
        // Wine's own: the Unix loader's check failing at a process's exit, in
        // the launcher (its status) or in the program it started (the
        // launcher's status 0 then), and a start that Wine failed.
        failure_case{"loader_crash",
                     "echo \"Inconsistency detected by ld.so: dl-fini.c: 87: _dl_fini: Assertion failed!\" >&2; "
                     "exit 127",
                     2, "good\n", 0},
        failure_case{"loader_crash_of_the_child",
                     "echo half; echo \"Inconsistency detected by ld.so: dl-fini.c: 87\" >&2", 2, "good\n", 0},
        failure_case{"start_failed", "echo \"launch: CreateProcessA failed, error 1359\" >&2; exit 121", 2, "good\n",
                     0},
        // What the program can have caused is the result.
        failure_case{"status_1_and_nothing_printed", "exit 1", 1, "", 1},
        failure_case{"wrong_line", "echo bad", 1, "bad\n", 0},
        failure_case{"other_message_with_status_121", "echo \"launch: usage\" >&2; exit 121", 1, "", 121},
        failure_case{"crash_message_of_another_kind", "echo \"Segmentation fault\" >&2; exit 139", 1, "", 139}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure of Wine's own twice in a row is the result: one more run only.
TEST(WinRunner, RunsOnceMoreAtMost) {
    temp_dir dir;
    const auto r =
        wine::run_wine({"sh", "-c",
                        "echo run >> runs; echo 'Inconsistency detected by ld.so: dl-fini.c: 87' >&2; exit 127"},
                       dir.path());
    std::ifstream runs_file(dir.path() / "runs");
    const std::string runs{std::istreambuf_iterator<char>(runs_file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(runs, "run\nrun\n");
    EXPECT_EQ(r.status, 127);
}

// Wine's processes run without address randomisation, the personality
// flag ADDR_NO_RANDOMIZE (0x0040000), which the processes they start keep.
TEST(WinRunner, RunsWithoutAddressRandomisation) {
    temp_dir dir;
    const auto r =
        wine::run_wine({"sh", "-c", "cat /proc/self/personality; sh -c 'cat /proc/self/personality'"}, dir.path());
    EXPECT_EQ(r.out, "00040000\n00040000\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
