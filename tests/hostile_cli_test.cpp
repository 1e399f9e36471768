// The real `entropy` binary on the names and files that users and scripts
// actually hand it. Every case states its exact output; none depends on timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>  // NOLINT(modernize-deprecated-headers): NAME_MAX is POSIX, not in <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace {

const std::string entropy_binary = ENTROPY_BINARY;

process_result run_entropy(const temp_dir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"entropy"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_target(entropy_binary, argv, dir.path());
}

struct name_case {
    const char* label;
    std::string name;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const name_case& c, std::ostream* os) { *os << c.label; }

class OddFileNames : public testing::TestWithParam<name_case> {};

// The name is printed back byte for byte, whatever bytes it holds.
TEST_P(OddFileNames, AreMeasuredAndPrintedAsGiven) {
    temp_dir dir;
    const auto& name = GetParam().name;
    dir.write(name, "hello");
    const auto r = run_entropy(dir, {name});
    EXPECT_EQ(r.out, name + ": entropy = 1.92193 bits\n");
    EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hostile, OddFileNames,
                         testing::Values(name_case{"newline", "two\nlines"}, name_case{"tab", "a\tb"},
                                         name_case{"not_utf8", "\xff\xfe\x80.bin"}, name_case{"leading_dash", "-n"},
                                         name_case{"percent_signs", "%s%n%d"},
                                         name_case{"longest_name", std::string(NAME_MAX, 'n')}),
                         [](const auto& info) { return std::string(info.param.label); });

// A file that exists at a path longer than PATH_MAX cannot be opened by name.
TEST(HostilePaths, LongerThanPathMaxIsCanNotOpen) {
    temp_dir dir;
    const std::string component(200, 'd');
    std::string relative;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    while (relative.size() <= PATH_MAX) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        relative += component + "/";
    }
    const int file = openat(fd, "f.bin", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "ab", 2), 2);
    close(file);
    close(fd);
    relative += "f.bin";

    const auto r = run_entropy(dir, {relative, "missing/" + relative});
    EXPECT_EQ(r.out, "Can not open " + relative + "\nCan not open missing/" + relative + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST(HostileLinks, LoopsAndDanglingLinksCanNotOpen) {
    temp_dir dir;
    dir.write("real.bin", "ab");
    ASSERT_EQ(symlink("loop_b", (dir.path() / "loop_a").c_str()), 0);
    ASSERT_EQ(symlink("loop_a", (dir.path() / "loop_b").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.bin", (dir.path() / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("real.bin", (dir.path() / "link").c_str()), 0);
    const auto r = run_entropy(dir, {"loop_a", "dangling", "link"});
    EXPECT_EQ(r.out, "Can not open loop_a\nCan not open dangling\nlink: entropy = 1 bits\n");
    EXPECT_EQ(r.status, 0);
}

TEST(HostileSpecialFiles, DevNullIsEmpty) {
    temp_dir dir;
    const auto r = run_entropy(dir, {"/dev/null"});
    EXPECT_EQ(r.out, "/dev/null: empty file\n");
    EXPECT_EQ(r.status, 0);
}

// The program's open blocks until the writer opens, and the writer's close
// ends the file, so the result does not depend on who runs first.
TEST(HostileSpecialFiles, FifoIsReadUntilItsWriterCloses) {
    temp_dir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string bytes = million_a_one_b();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    const auto r = run_entropy(dir, {"fifo"});
    writer.join();
    EXPECT_EQ(r.out, "fifo: entropy = 2.13742e-05 bits\n");
    EXPECT_EQ(r.status, 0);
}

// Ten thousand arguments in one call, good, empty and missing ones mixed:
// one line each, in order.
TEST(HostileArguments, TenThousandArgumentsInOneCall) {
    temp_dir dir;
    dir.write("hello.bin", "hello");
    dir.write("empty.bin", "");
    std::vector<std::string> args;
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        switch (i % 3) {
            case 0:
                args.emplace_back("hello.bin");
                expected += "hello.bin: entropy = 1.92193 bits\n";
                break;
            case 1:
                args.push_back("missing" + std::to_string(i));
                expected += "Can not open missing" + std::to_string(i) + "\n";
                break;
            default: args.emplace_back("empty.bin"); expected += "empty.bin: empty file\n";
        }
    }
    const auto r = run_entropy(dir, args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
