// The real `entropy` on one CPU and on many: the same lines, byte for byte,
// whatever the number of threads, and the same when threads, descriptors or
// the file itself let it down. Every case starts the program through
// run_entropy() and reads what strace traced through read_trace().
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace {

const std::string entropy_binary = ENTROPY_BINARY;
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = KiB * KiB;

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    const auto bytes = pseudo_random(n, seed);
    return {bytes.begin(), bytes.end()};
}

std::string contents_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files the cases name, and the line each must get.
class fixtures {
public:
    explicit fixtures(const temp_dir& dir) {
        add(dir, "big.bin", random_bytes(21 * MiB + 4321, 1));
        // Text-like: few values, long runs, so sub-table merges and runs count.
        std::string runs;
        for (int i = 0; runs.size() < 9 * MiB; ++i) runs += std::string(1 + i % 300, static_cast<char>('a' + i % 7));
        add(dir, "runs.bin", runs);
        for (std::size_t size :
             {128 * KiB - 1, 128 * KiB, 128 * KiB + 1, 8 * MiB - 1, 8 * MiB, 8 * MiB + 1, 9 * MiB + 128 * KiB + 1}) {
            add(dir, "size" + std::to_string(size) + ".bin", random_bytes(size, static_cast<std::uint32_t>(size)));
        }
        add(dir, "hello.bin", "hello");
        add(dir, "empty.bin", "");
        for (int i = 0; i < 30; ++i) add(dir, "small" + std::to_string(i) + ".bin", random_bytes(500 + 91 * i, 70 + i));
        std::filesystem::create_directory(dir.path() / "sub");
        lines_["sub"] = "Can not open sub\n";
        lines_["missing.bin"] = "Can not open missing.bin\n";
        lines_["/dev/null"] = "/dev/null: empty file\n";
        lines_["/proc/self/mem"] = "Can not read /proc/self/mem\n";
        // Of size 0 to stat, like every file of /proc, yet not empty.
        lines_["/proc/version"] = line_for("/proc/version", contents_of("/proc/version"));
    }

    const std::string& line(const std::string& name) const { return lines_.at(name); }
    std::string lines(const std::vector<std::string>& names) const {
        std::string out;
        for (const auto& n : names) out += line(n);
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& [name, text] : lines_) all.push_back(name);
        return all;
    }

    static std::string line_for(const std::string& name, const std::string& bytes) {
        if (bytes.empty()) return name + ": empty file\n";
        char text[64];
        (void)std::snprintf(text, sizeof text, ": entropy = %g bits\n", entropy_of_bytes(bytes));
        return name + text;
    }

private:
    void add(const temp_dir& dir, const std::string& name, const std::string& bytes) {
        dir.write(name, bytes);
        lines_[name] = line_for(name, bytes);
    }

    std::map<std::string, std::string> lines_;
};

// --- Starting the program ----------------------------------------------------

// Every case starts the program this way: sh runs `script` in `dir`, where
// "$@" is the program, started through the words of `wrapper` (taskset,
// strace, env, timeout: each starts the next), with `args` after it.
process_result run_entropy(const temp_dir& dir, const std::string& script, const std::vector<std::string>& wrapper = {},
                           const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"sh", "-c", script, "sh"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    const auto command = target_command(entropy_binary);
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process("/bin/sh", argv, dir.path().string());
}

// The script of a run that is the program alone.
const std::string only_the_program = "exec \"$@\"";

// The script of a run in which the shell runs `setup` first (for instance
// "ulimit -n 8"), then the program.
std::string after(const std::string& setup) { return setup + "\n" + only_the_program; }

// Whether `command` is on the PATH.
bool have(const std::string& command) {
    return run_process("/bin/sh", {"sh", "-c", "command -v " + command}).status == 0;
}

// --- Reading strace's traces -------------------------------------------------

// The words that start the program under strace, following every thread,
// with its calls written to `trace`, and `options` (what to trace or inject).
std::vector<std::string> strace_to(const std::string& trace, const std::vector<std::string>& options) {
    std::vector<std::string> words{"strace", "-f", "-qq", "-o", trace};
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

// One line of the trace that strace -f writes: the id of the thread that
// made the call, and the call as strace shows it (`write(1, "..."..., 4096)
// = 4096`; a call that another thread's cut in two shows as its start, ending
// in "<unfinished ...>", and its end, "<... write resumed>...").
struct traced_call {
    std::string thread;
    std::string call;
};

// The calls of the trace at `path`, in order. The only parser of traces.
std::vector<traced_call> read_trace(const std::string& path) {
    std::vector<traced_call> calls;
    std::istringstream lines(contents_of(path));
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        const auto call = line.find_first_not_of(' ', space);
        if (call != std::string::npos) calls.push_back({line.substr(0, space), line.substr(call)});
    }
    return calls;
}

// The first string argument of `c`, as the name an openat or statx was
// given; "" if it has none.
std::string first_string(const traced_call& c) {
    const auto quote = c.call.find('"');
    if (quote == std::string::npos) return "";
    return c.call.substr(quote + 1, c.call.find('"', quote + 1) - quote - 1);
}

// --- Where the program runs --------------------------------------------------

// The CPU sets to compare, all taken from the tests' own affinity mask
// (usable_cpus()): its first CPU, its first three when it has them, and all
// of it.
std::vector<std::vector<std::string>> cpu_wrappers() {
    std::vector<std::vector<std::string>> sets{on_first_cpus(1), {}};
    if (usable_cpus().size() >= 3) sets.push_back(on_first_cpus(3));
    return sets;
}

// Those and two CPUs, where a single worker besides the first meets each
// stream: every worker index is one that takes names.
std::vector<std::vector<std::string>> cpu_wrappers_and_two() {
    auto sets = cpu_wrappers();
    if (usable_cpus().size() >= 2) sets.push_back(on_first_cpus(2));
    return sets;
}

// The first `k` CPUs of the mask for each `k` the mask holds, in the order
// given.
std::vector<std::vector<std::string>> first_cpus_of_mask(const std::vector<std::size_t>& counts) {
    std::vector<std::vector<std::string>> sets;
    for (const std::size_t k : counts) {
        if (k <= usable_cpus().size()) sets.push_back(on_first_cpus(k));
    }
    return sets;
}

// The wrappers that make the program measure alone: one CPU, or no thread
// that starts (strace makes every clone fail); and all CPUs.
std::vector<std::vector<std::string>> alone_and_threaded(bool with_strace) {
    std::vector<std::vector<std::string>> sets{on_first_cpus(1), {}};
    if (with_strace) {
        sets.push_back({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=clone3:error=EAGAIN", "-e",
                        "inject=clone:error=EAGAIN"});
    }
    return sets;
}

// What a wrapper is, for the messages.
std::string describe(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += w + " ";
    return text.empty() ? "all CPUs" : text;
}

// --- Checks ------------------------------------------------------------------

// Runs `script` `runs` times through each of `wrappers`: every run prints
// `expected` and exits with 0.
void expect_script_prints(const temp_dir& dir, const std::string& script,
                          const std::vector<std::vector<std::string>>& wrappers, int runs,
                          const std::string& expected) {
    for (const auto& wrapper : wrappers) {
        for (int run = 0; run < runs; ++run) {
            const auto r = run_entropy(dir, script, wrapper);
            ASSERT_EQ(r.out, expected) << describe(wrapper) << ", run " << run;
            EXPECT_EQ(r.status, 0) << describe(wrapper);
        }
    }
}

// "" when `got` is `expected`, else the first line where they differ, as
// "line N: got ..., not ...", so that thousands of lines do not fill the
// report.
std::string first_difference(const std::string& got, const std::string& expected) {
    std::istringstream a(got);
    std::istringstream b(expected);
    std::string x;
    std::string y;
    for (int n = 1;; ++n) {
        const bool more_a = static_cast<bool>(std::getline(a, x));
        const bool more_b = static_cast<bool>(std::getline(b, y));
        if (!more_a && !more_b) return "";
        if (!more_a || !more_b || x != y) {
            std::string text = "line ";
            text += std::to_string(n);
            text += more_a ? ": got \"" + x + "\"" : ": no line";
            text += more_b ? ", not \"" + y + "\"" : ", not the end";
            return text;
        }
    }
}

// --- Cases -------------------------------------------------------------------

struct mix_case {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const mix_case& c, std::ostream* os) { *os << c.name; }

class ThreadsCli : public testing::TestWithParam<mix_case> {};

TEST_P(ThreadsCli, SameLinesOnOneCpuAndOnAll) {
    temp_dir dir;
    const fixtures files(dir);
    // An empty list of names stands for every fixture, many times over.
    std::vector<std::string> args = GetParam().args;
    if (args.empty()) {
        const auto all = files.names();
        for (int round = 0; round < 40; ++round) {
            for (std::size_t i = 0; i < all.size(); ++i) args.push_back(all[(i * 7 + round) % all.size()]);
        }
    }
    const std::string expected = files.lines(args);
    for (const auto& wrapper : cpu_wrappers()) {
        const auto r = run_entropy(dir, only_the_program, wrapper, args);
        EXPECT_EQ(r.out, expected) << describe(wrapper);
        EXPECT_EQ(r.err, "") << describe(wrapper);
        EXPECT_EQ(r.status, 0) << describe(wrapper);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Binary, ThreadsCli,
    testing::Values(
        mix_case{"one_large_file", {"big.bin"}},
        mix_case{"large_and_small",
                 {"big.bin", "hello.bin", "empty.bin", "missing.bin", "sub", "runs.bin", "big.bin", "small3.bin"}},
        mix_case{"sizes_around_reads_and_blocks",
                 {"size131071.bin", "size131072.bin", "size131073.bin", "size8388607.bin", "size8388608.bin",
                  "size8388609.bin", "size9568257.bin"}},
        mix_case{"special_files", {"/proc/version", "/dev/null", "/proc/self/mem", "big.bin", "/proc/version"}},
        mix_case{"every_fixture_many_times", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever number of threads starts under a limit on address space, down to
// none, the lines are the same. (Sanitizer runtimes need more address space
// than any of these limits.)
TEST(ThreadsCliFaults, ThreadsThatCannotStart) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "a sanitizer's runtime or an emulator does not start under a limit on address space";
#endif
    temp_dir dir;
    const fixtures files(dir);
    const std::vector<std::string> args{"big.bin", "hello.bin", "runs.bin", "small1.bin", "missing.bin", "big.bin"};
    int limits_that_ran = 0;
    for (int kib : {12000, 16000, 20000, 28000, 40000, 60000, 100000}) {
        const auto r = run_entropy(dir, after("ulimit -v " + std::to_string(kib)), {}, args);
        // Below some limit the program cannot even be loaded; that says
        // nothing about its threads.
        if (r.status != 0 && r.out.empty()) continue;
        ++limits_that_ran;
        EXPECT_EQ(r.out, files.lines(args)) << "ulimit -v " << kib;
        EXPECT_EQ(r.status, 0) << "ulimit -v " << kib;
    }
    EXPECT_GE(limits_that_ran, 3);
}

// Thousands of names, every fixture among them.
std::vector<std::string> many_names(const fixtures& files) {
    const auto all = files.names();
    std::vector<std::string> args;
    args.reserve(3000);
    for (std::size_t i = 0; i < 3000; ++i) args.push_back(all[(i * 11) % all.size()]);
    return args;
}

// With few descriptors, every file that exists is still measured.
TEST(ThreadsCliFaults, DescriptorsThatRunOut) {
#ifdef ENTROPY_UBSAN
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's type checks take descriptors of their own";
#endif
    temp_dir dir;
    const fixtures files(dir);
    const auto args = many_names(files);
    for (int fds : {5, 8}) {
        const auto r = run_entropy(dir, after("ulimit -n " + std::to_string(fds)), {}, args);
        EXPECT_EQ(r.out, files.lines(args)) << "ulimit -n " << fds;
        EXPECT_EQ(r.status, 0) << "ulimit -n " << fds;
    }
}

// With no descriptor free at all, each file's answer is that it does not
// open, at once, not a wait.
TEST(ThreadsCliFaults, NoDescriptorAtAll) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "a sanitizer's runtime or an emulator does not start without a free descriptor";
#endif
    temp_dir dir;
    const fixtures files(dir);
    const auto args = many_names(files);
    std::string none;
    for (const auto& a : args) none += "Can not open " + a + "\n";
    const auto r = run_entropy(dir, after("ulimit -n 3"), {}, args);
    EXPECT_EQ(r.out, none);
    EXPECT_EQ(r.status, 0);
}

// /dev/stdin is whatever standard input is: a pipe is read as a stream, a
// redirected file opens again as that file.
TEST(ThreadsCliFaults, StandardInputFromAPipeAndFromAFile) {
    temp_dir dir;
    const fixtures files(dir);
    std::string expected = files.line("big.bin");
    expected.replace(0, 7, "/dev/stdin");
    auto r = run_entropy(dir, after("exec < big.bin"), {}, {"/dev/stdin"});
    EXPECT_EQ(r.out, expected) << "redirected";
    EXPECT_EQ(r.status, 0);
    r = run_entropy(dir, "cat big.bin | \"$@\"", {}, {"/dev/stdin"});
    EXPECT_EQ(r.out, expected) << "piped";
    EXPECT_EQ(r.status, 0);
}

// A file cut short while it is read gives a line, never a crash or a hang:
// what it says depends on how far the reads had got.
TEST(ThreadsCliFaults, FileThatShrinksWhileRead) {
    temp_dir dir;
    const std::string bytes = random_bytes(64 * MiB, 3);
    for (const char* delay : {"0", "0.005", "0.01", "0.02", "0.05"}) {
        dir.write("shrinks.bin", bytes);
        const auto r = run_entropy(dir, std::string("\"$@\" shrinks.bin & sleep ") + delay +
                                            "; truncate -s 1000000 shrinks.bin; wait");
        EXPECT_EQ(r.status, 0) << "after " << delay << " s";
        EXPECT_EQ(r.out.rfind("shrinks.bin: entropy = ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    }
}

// Results that cannot be written are not a success, on every thread count.
TEST(ThreadsCliFaults, OutputThatCannotBeWritten) {
    temp_dir dir;
    const fixtures files(dir);
    std::vector<std::string> args(500, "small2.bin");
    args.emplace_back("big.bin");
    for (const auto& wrapper : cpu_wrappers()) {
        const auto r = run_entropy(dir, after("exec >/dev/full"), wrapper, args);
        EXPECT_EQ(r.status, 1) << describe(wrapper);
    }
}

// Names that lead to one stream get its bytes as they would one name after
// the other: the first all of them, every later one none, even behind a
// large file that is still being read.
struct stream_case {
    const char* name;
    std::string script;
    // The names of the lines, and which bytes each line is of: "" for none,
    // else a fixture's name or "piped" for what the script pipes in.
    std::vector<std::pair<std::string, std::string>> lines;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

// `text` `times` times over.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

template <class T>
std::vector<T> then(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class StreamsInTurn : public testing::TestWithParam<stream_case> {};

TEST_P(StreamsInTurn, GetTheBytesAsOneNameAfterTheOther) {
    const stream_case& c = GetParam();
    temp_dir dir;
    const fixtures files(dir);
    const std::string big = contents_of((dir.path() / "big.bin").string());
    std::string expected;
    for (const auto& [name, bytes] : c.lines) {
        const std::string content = bytes.empty()      ? std::string()
                                    : bytes == "hello" ? std::string("hello")
                                    : bytes == "piped" ? big + big
                                                       : contents_of((dir.path() / bytes).string());
        expected += fixtures::line_for(name, content);
    }
    // The old race gave the wrong lines about one run in three. On two CPUs
    // too, so that each worker index meets a stream.
    for (const auto& wrapper : cpu_wrappers_and_two()) {
        for (int run = 0; run < 8; ++run) {
            const auto r = run_entropy(dir, c.script, wrapper);
            ASSERT_EQ(r.out, expected) << describe(wrapper) << ", run " << run;
            EXPECT_EQ(r.status, 0) << describe(wrapper);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Binary, StreamsInTurn,
    testing::Values(stream_case{"one_pipe_twice",
                                "printf hello | \"$@\" /dev/stdin /dev/stdin",
                                {{"/dev/stdin", "hello"}, {"/dev/stdin", ""}}},
                    stream_case{"stdin_and_descriptor_0",
                                "printf hello | \"$@\" /proc/self/fd/0 /dev/stdin",
                                {{"/proc/self/fd/0", "hello"}, {"/dev/stdin", ""}}},
                    stream_case{"megabytes_behind_a_large_file",
                                "cat big.bin big.bin | \"$@\" big.bin /dev/stdin hello.bin /dev/stdin runs.bin",
                                {{"big.bin", "big.bin"},
                                 {"/dev/stdin", "piped"},
                                 {"hello.bin", "hello"},
                                 {"/dev/stdin", ""},
                                 {"runs.bin", "runs.bin"}}},
                    // Among 64 names and more, where small regular files go
                    // to the kernel in batches: the pipe is no regular file,
                    // so no batch reads its first bytes ahead of its turn.
                    stream_case{"pipe_among_batched_names",
                                "cat size131071.bin | \"$@\"" + repeated(" hello.bin", 70) + " /dev/stdin hello.bin",
                                then(std::vector<std::pair<std::string, std::string>>(70, {"hello.bin", "hello"}),
                                     {{"/dev/stdin", "size131071.bin"}, {"hello.bin", "hello"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// With one descriptor free, a FIFO whose writer comes only once it has read
// the first line: the first name opens first, its line is flushed to the
// pipe, and the FIFO is read after. Out of order, the FIFO's open held the
// last descriptor while the first name waited for it. On one CPU the names
// are handled one after the other, and the line is flushed before the
// FIFO's open.
TEST(ThreadsCliFaults, FifoBehindTheLastDescriptor) {
#if defined(ENTROPY_UBSAN) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "the sanitizer's runtime or the emulator takes descriptors of its own";
#endif
    temp_dir dir;
    const fixtures files(dir);
    const std::string expected = files.line("hello.bin") + fixtures::line_for("fifo", "written");
    // Standard input, output and error, and one descriptor more.
    const std::string script =
        "rm -f fifo; mkfifo fifo\n"
        "(ulimit -n 4; exec timeout 30 \"$@\" hello.bin fifo) |"
        " { IFS= read -r first; printf '%s\\n' \"$first\"; timeout 30 sh -c 'printf written > fifo'; cat; }";
    expect_script_prints(dir, script, cpu_wrappers(), 10, expected);
}

// Where the system refuses batches of calls (a seccomp profile refusing
// io_uring_setup, say), fails them part way, or starts only some threads,
// the lines are the same: strace makes the real calls fail.
TEST(ThreadsCliFaults, BatchesRefusedOrFailing) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    temp_dir dir;
    const fixtures files(dir);
    const auto args = many_names(files);
    const std::string expected = files.lines(args);
    for (const char* inject :
         {"io_uring_setup:error=EPERM", "io_uring_setup:error=ENOSYS", "io_uring_register:error=ENOMEM",
          "io_uring_enter:error=EIO:when=5+", "io_uring_enter:error=EINTR:when=2+3", "statx:error=EIO:when=40+7",
          "clone3:error=EAGAIN:when=4+"}) {
        std::vector<std::string> wrapper{"strace", "-f", "-o", "/dev/null", "-e", std::string("inject=") + inject};
        const auto r = run_entropy(dir, only_the_program, wrapper, args);
        EXPECT_EQ(r.out, expected) << inject;
        EXPECT_EQ(r.status, 0) << inject;
    }
}

// One write to standard output, a file, fails (ENOSPC, as on a full disk)
// and the later ones go through: the lines of that write are lost, and the
// status says so, though the last flush succeeds. strace fails only a write
// to that file (-P), not one of a sanitizer's runtime.
TEST(ThreadsCliFaults, OutputThatFailsOnce) {
#ifdef ENTROPY_EMULATED
    GTEST_SKIP() << "strace follows the emulator, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    temp_dir dir;
    dir.write("hello.bin", "hello");
    const std::vector<std::string> args(300, "hello.bin");
    const std::string all = repeated(fixtures::line_for("hello.bin", "hello"), 300);
    const std::string out = (dir.path() / "out.txt").string();
    for (auto wrapper : cpu_wrappers()) {
        wrapper.insert(wrapper.begin(),
                       {"strace", "-f", "-o", "/dev/null", "-P", out, "-e", "inject=write:error=ENOSPC:when=1"});
        // LeakSanitizer does not run under ptrace: it is off for this run.
        const auto r = run_entropy(
            dir,
            after("exec >out.txt; ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0; export ASAN_OPTIONS"),
            wrapper, args);
        EXPECT_EQ(r.status, 1) << describe(wrapper);
        EXPECT_LT(contents_of(out).size(), all.size()) << describe(wrapper);
    }
}

// /proc/self/environ is a regular file whose size, to statx, is 0: among 64
// names and more it goes to a batch of small files, whose read of one slice
// (16 KiB) does not reach the end of an environment longer than that. The
// batch's second read finds more, so the file is read again the plain way,
// whole. The environment is only the variable set here, so its bytes are
// known.
TEST(ThreadsCliBatches, FileOfSizeZeroLongerThanASlice) {
    temp_dir dir;
    dir.write("hello.bin", "hello");
    std::string variable = "BIG=";
    for (const unsigned char b : pseudo_random(20000, 5)) variable += static_cast<char>('!' + b % 94);
    std::vector<std::string> args(70, "hello.bin");
    args.insert(args.end(), {"/proc/self/environ", "hello.bin"});
    const std::string hello = fixtures::line_for("hello.bin", "hello");
    const std::string expected =
        repeated(hello, 70) + fixtures::line_for("/proc/self/environ", variable + '\0') + hello;
    for (const auto& wrapper : cpu_wrappers()) {
        std::vector<std::string> in_that_environment{"env", "-i", variable};
        in_that_environment.insert(in_that_environment.end(), wrapper.begin(), wrapper.end());
        const auto r = run_entropy(dir, only_the_program, in_that_environment, args);
        EXPECT_EQ(r.out, expected) << describe(wrapper);
        EXPECT_EQ(r.status, 0) << describe(wrapper);
    }
}

// A read that finds no memory for it (ENOMEM, as some file systems give)
// after a good open gives the line one file after another gives: a worker
// that meets it leaves the name to the printing thread, which reads it again
// in its turn and gives up when nothing else of the run is open. strace
// fails the first read of `f` on each thread (it counts calls per thread).
// Alone, `f` is "Can not read"; so it is after the FIFO `p`, read first
// while its writer waits a second, and 40 small files, on three CPUs as on
// one: the worker's failed read is not the end of it, nor does it wait
// there for a later file while `p` holds the printing thread.
TEST(ThreadsCliFaults, ReadWithoutMemoryTriedAgain) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    const std::size_t cpus = usable_cpus().size();
    if (cpus < 3) GTEST_SKIP() << "needs 3 CPUs in the affinity mask, which holds " << cpus;
    temp_dir dir;
    const std::string bytes = random_bytes(300 * KiB, 91);
    dir.write("f", bytes);
    const std::vector<std::string> strace{"strace", "-f", "-o", "/dev/null",
                                          "-P",     "f",  "-e", "inject=read:error=ENOMEM:when=1"};
    auto r = run_entropy(dir, only_the_program, strace, {"f"});
    EXPECT_EQ(r.out, "Can not read f\n");
    EXPECT_EQ(r.status, 0);

    std::vector<std::string> args{"p"};
    std::string expected = fixtures::line_for("p", "hi");
    for (int i = 0; i < 40; ++i) {
        const std::string name = "s" + std::to_string(i);
        dir.write(name, name);
        args.push_back(name);
        expected += fixtures::line_for(name, name);
    }
    args.emplace_back("f");
    expected += "Can not read f\n";
    for (const unsigned cpus : {1U, 3U}) {
        std::vector<std::string> wrapper = on_first_cpus(cpus);
        wrapper.insert(wrapper.end(), strace.begin(), strace.end());
        r = run_entropy(dir, after("rm -f p; mkfifo p; { sleep 1; printf hi; } > p &"), wrapper, args);
        EXPECT_EQ(r.out, expected) << "CPUs " << cpus;
        EXPECT_EQ(r.status, 0) << "CPUs " << cpus;
    }
}

// The program never changes its own limits: not when the kernel refuses the
// batches' table of direct descriptors for being larger than the limit on
// open files (a soft limit of 7, two CPUs). strace lists every call that
// could set a limit; a prlimit64 that only reads one passes NULL for the new
// limit.
TEST(ThreadsCliFaults, LimitsLeftAsGiven) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    temp_dir dir;
    const fixtures files(dir);
    std::vector<std::string> args;
    args.reserve(100);
    for (int i = 0; i < 100; ++i) args.push_back("small" + std::to_string(i % 30) + ".bin");
    const std::string expected = files.lines(args);
    for (const auto& cpus : first_cpus_of_mask({2, 3, 1})) {
        for (const char* soft : {"5", "6", "7", "8", "16"}) {
            const std::string trace = (dir.path() / "limits.trace").string();
            std::vector<std::string> wrapper = cpus;
            // The lines' writes too, so that a trace that saw nothing of the
            // program cannot pass for one that saw no limit set.
            for (const auto& w : strace_to(trace, {"-e", "trace=setrlimit,prlimit64,write"})) wrapper.push_back(w);
            const auto r = run_entropy(dir, after(std::string("ulimit -Sn ") + soft), wrapper, args);
            const std::string where = describe(cpus) + "ulimit -Sn " + soft;
            EXPECT_EQ(r.out, expected) << where;
            EXPECT_EQ(r.status, 0) << where;
            std::size_t writes = 0;
            for (const auto& [thread, call] : read_trace(trace)) {
                if (call.starts_with("write(")) ++writes;
                const bool sets =
                    call.find("setrlimit(") != std::string::npos ||
                    (call.find("prlimit64(") != std::string::npos && call.find(", NULL, ") == std::string::npos);
                EXPECT_FALSE(sets) << where << ": " << thread << " " << call;
            }
            EXPECT_GT(writes, 0u) << where << ": the trace saw none of the program's writes";
        }
    }
}

// The names s0 P s2 s3 s4 BIG s6 s7 s8 R s10 ... s75, with the line each
// must get: P and R are FIFOs (the scripts make them, each with a writer of
// "written to P" or "written to R"), BIG 100,000 random bytes, the others a
// few bytes, written to `dir`.
struct names_with_fifos {
    std::vector<std::string> names;
    std::vector<std::string> lines;
    std::string list;  // each name after a space, for a script
};

names_with_fifos write_names_with_fifos(const temp_dir& dir) {
    names_with_fifos all;
    for (int i = 0; i < 76; ++i) {
        std::string name = "s";
        name += std::to_string(i);
        std::string bytes = random_bytes(3 + i % 5, 300 + i);
        if (i == 1 || i == 9) {
            name = i == 1 ? "P" : "R";
            bytes = "written to ";
            bytes += name;
        } else if (i == 5) {
            name = "BIG";
            bytes = random_bytes(100000, 21);
        }
        if (i != 1 && i != 9) dir.write(name, bytes);
        all.names.push_back(name);
        all.lines.push_back(fixtures::line_for(name, bytes));
        all.list += " " + name;
    }
    return all;
}

// Those names; strace makes BIG's open fail for want of a descriptor in the system (ENFILE),
// the first time or every time, while later names may hold descriptors:
// every line still comes (timeout stops a run that hangs). BIG's line is
// "Can not open BIG" when every open fails; when only the first does, it
// may also be its value, if one of the program's files was closed while BIG
// waited and its second try opened.
TEST(ThreadsCliFaults, NoDescriptorForANameBeforeStreams) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    temp_dir dir;
    const names_with_fifos all = write_names_with_fifos(dir);
    std::string before;  // the lines before BIG's
    std::string later;   // and after it
    for (std::size_t i = 0; i < all.names.size(); ++i) {
        if (i < 5) before += all.lines[i];
        if (i > 5) later += all.lines[i];
    }
    const std::string big_value = fixtures::line_for("BIG", contents_of((dir.path() / "BIG").string()));
    for (const char* when : {"1", "1+"}) {
        const std::string script = std::string("rm -f P R; mkfifo P R\n") +
                                   "printf 'written to P' > P & p=$!\n"
                                   "printf 'written to R' > R & r=$!\n"
                                   "timeout 30 strace -f -qq -o /dev/null -P BIG -e inject=openat:error=ENFILE:when=" +
                                   when + " \"$@\"" + all.list + "\nstatus=$?\nkill $p $r 2>/dev/null\nexit $status";
        auto wrappers = first_cpus_of_mask({2, 1});
        wrappers.insert(wrappers.begin(), std::vector<std::string>{});
        for (const auto& wrapper : wrappers) {
            for (int run = 0; run < 3; ++run) {
                const auto r = run_entropy(dir, script, wrapper);
                const std::string where = describe(wrapper) + ", when=" + when + ", run " + std::to_string(run);
                std::string with_value = before;
                with_value += big_value;
                with_value += later;
                std::string cannot_open = before;
                cannot_open += "Can not open BIG\n";
                cannot_open += later;
                const bool measured = std::string(when) == "1" && r.out == with_value;
                if (!measured) {
                    ASSERT_EQ(r.out, cannot_open) << where;
                }
                EXPECT_EQ(r.status, 0) << where;
            }
        }
    }
}

// A fault that strace makes in the real calls, and the lines it must give:
// `script` runs in a directory of the fixtures, with "$@" the program
// started through strace and `inject` (each word an option of strace);
// `expected` is the output, or `also` where a second one may come (by which
// thread makes the faulty call first). Each case on one CPU, on two, on
// three and on all: every worker index meets the fault. A fault that lets
// the program hang shows as the lines cut short (timeout stops it).
struct strace_case {
    const char* name;
    std::string script;
    std::vector<std::string> inject;
    std::string expected;
    std::string also{};
};

void PrintTo(const strace_case& c, std::ostream* os) { *os << c.name; }

class StraceFaults : public testing::TestWithParam<strace_case> {};

TEST_P(StraceFaults, GiveTheLinesOfOneNameAfterTheOther) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    const strace_case& c = GetParam();
    temp_dir dir;
    const fixtures files(dir);
    std::vector<std::vector<std::string>> wrappers = cpu_wrappers_and_two();
    const auto fill = [&](std::string text) {
        // "<name>" stands for the line of a fixture.
        for (std::size_t at; (at = text.find('<')) != std::string::npos;) {
            const std::size_t end = text.find('>', at);
            const std::string line = files.line(text.substr(at + 1, end - at - 1));
            text.replace(at, end - at + 1, line.substr(0, line.size() - 1));
        }
        return text;
    };
    const std::string expected = fill(c.expected);
    const std::string also = fill(c.also);
    for (auto wrapper : wrappers) {
        const std::string where = describe(wrapper);
        for (const char* w : {"strace", "-f", "-qq", "-o", "/dev/null"}) wrapper.emplace_back(w);
        wrapper.insert(wrapper.end(), c.inject.begin(), c.inject.end());
        for (int run = 0; run < 3; ++run) {
            const auto r = run_entropy(dir, c.script, wrapper);
            if (also.empty() || r.out != also) {
                ASSERT_EQ(r.out, expected) << where << ", run " << run;
            }
            EXPECT_EQ(r.status, 0) << where << ", run " << run;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Binary, StraceFaults,
    testing::Values(
        // A helper's handle to a split file is the file itself: once the
        // file is closed, nothing is held, and g's open, refused, fails.
        strace_case{"shared_descriptor_held_once",
                    "printf g > g; timeout 30 \"$@\" big.bin g",
                    {"-P", "g", "-e", "inject=openat:error=EMFILE"},
                    "<big.bin>\nCan not open g\n"},
        // The look-up of the FIFO fails, so a worker finds it at its open,
        // which waits for a writer that comes once the first line is read.
        strace_case{"lines_visible_while_a_fifo_found_at_its_open_waits",
                    "rm -f P; mkfifo P\n"
                    "timeout 30 \"$@\" hello.bin P |"
                    " { IFS= read -r first; echo \"got $first\"; timeout 30 sh -c 'printf x > P'; cat; }",
                    {"-P", "P", "-e", "inject=statx:error=EACCES"},
                    "got <hello.bin>\nP: entropy = 0 bits\n"},
        // The link's look-up fails, so a worker finds the pipe at its open:
        // it waits until /dev/stdin, read by the printing thread, is done,
        // and reads an empty pipe.
        strace_case{"stream_behind_a_name_left_to_the_printer",
                    "ln -sf /dev/stdin L\n"
                    "{ printf abc; sleep 0.2; printf def; sleep 0.2; printf ghi; } | timeout 30 \"$@\" /dev/stdin L",
                    {"-P", "L", "-e", "inject=statx:error=EACCES"},
                    "/dev/stdin: entropy = 3.16993 bits\nL: empty file\n"},
        // Neither look-up nor fstat says what the files are: each is read
        // as a stream, in its turn.
        strace_case{"fstat_fails_after_the_open",
                    "ln -sf /dev/stdin L\n"
                    "{ printf abc; sleep 0.2; printf def; sleep 0.2; printf ghi; } | timeout 30 \"$@\" /dev/stdin L",
                    {"-e", "inject=statx:error=EACCES", "-e", "inject=%fstat:error=EIO"},
                    "/dev/stdin: entropy = 3.16993 bits\nL: empty file\n"},
        // A block read of a split file fails once for want of memory, with
        // nothing else open: read by its owner, the file cannot be read;
        // by a helper, it is given back to the owner, who reads it.
        strace_case{"split_file_block_without_memory",
                    "timeout 30 \"$@\" big.bin",
                    {"-e", "inject=pread64:error=ENOMEM:when=1"},
                    "Can not read big.bin\n",
                    "<big.bin>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every read fails for want of memory (strace makes each read(2) fail with
// ENOMEM or ENOBUFS): each name is "Can not read", at once, as on one CPU,
// where one name after the other has no other file to wait for; no thread
// waits for another that is itself waiting. With the batches refused
// (io_uring_setup fails), every line is one CPU's; with them, a file of at
// most a slice (16 KiB) may be read whole by a batch, which strace cannot
// fail, and then has its value. timeout stops a run that hangs; each read
// is tried again only when another file was closed.
struct memory_case {
    const char* name;
    int files;
    const char* error;
    bool batches;
};

void PrintTo(const memory_case& c, std::ostream* os) { *os << c.name; }

class EveryReadWithoutMemory : public testing::TestWithParam<memory_case> {};

TEST_P(EveryReadWithoutMemory, GivesTheLinesOfOneCpu) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    const memory_case& c = GetParam();
    temp_dir dir;
    std::vector<std::string> args;
    std::vector<std::string> values;
    for (int i = 0; i < c.files; ++i) {
        // 1000 bytes each, or 100 bytes to 70 KB among many.
        const std::size_t size = c.files <= 17 ? 1000 : 100 + static_cast<std::size_t>(i) * 7919 % 70000;
        std::string name = "f";
        name += std::to_string(i);
        const std::string bytes = random_bytes(size, 500 + static_cast<std::uint32_t>(i));
        dir.write(name, bytes);
        args.push_back(name);
        values.push_back(size <= 16 * KiB ? fixtures::line_for(name, bytes) : "");
    }
    const std::string trace = (dir.path() / "reads.trace").string();
    std::vector<std::string> strace = strace_to(trace, {"-e", "trace=read,io_uring_setup", "-e",
                                                        std::string("inject=read:error=") + c.error + ":when=1+"});
    if (!c.batches) {
        strace.emplace_back("-e");
        strace.emplace_back("inject=io_uring_setup:error=EPERM");
    }
    std::vector<std::vector<std::string>> wrappers = cpu_wrappers_and_two();
    for (auto wrapper : wrappers) {
        const std::string where = describe(wrapper);
        wrapper.insert(wrapper.end(), strace.begin(), strace.end());
        wrapper.insert(wrapper.begin(), {"timeout", "60"});
        const auto r = run_entropy(dir, only_the_program, wrapper, args);
        EXPECT_EQ(r.status, 0) << where;
        std::istringstream out(r.out);
        std::string line;
        std::size_t cannot = 0;
        for (std::size_t i = 0; i < args.size(); ++i) {
            ASSERT_TRUE(std::getline(out, line)) << where << ": no line for " << args[i];
            line += "\n";
            if (c.batches && line == values[i]) continue;
            ASSERT_EQ(line, "Can not read " + args[i] + "\n") << where;
            ++cannot;
        }
        EXPECT_FALSE(std::getline(out, line)) << where << ": more lines than names";
        // A read is tried again only when a file was closed (a wait for a
        // thread that waits tries it every tick, hundreds of times). The
        // trace has the reads (a read that another thread's call cut in
        // two ends on a line of its own) and io_uring_setup.
        std::size_t refused = 0;
        for (const auto& [thread, call] : read_trace(trace)) {
            refused += call.find("INJECTED") != std::string::npos && call.find("io_uring_setup") == std::string::npos;
        }
        // About 2.5 a name on all CPUs, against hundreds when a read waited
        // for the others' by tick.
        EXPECT_LE(refused, 8 * args.size()) << where << ": reads tried again while nothing was closed";
        EXPECT_GE(refused, cannot) << where << ": the trace missed the reads";
    }
}

INSTANTIATE_TEST_SUITE_P(Binary, EveryReadWithoutMemory,
                         testing::Values(memory_case{"four_files_enomem", 4, "ENOMEM", true},
                                         memory_case{"four_files_enobufs", 4, "ENOBUFS", true},
                                         memory_case{"seventeen_files", 17, "ENOMEM", true},
                                         memory_case{"three_hundred_files", 300, "ENOMEM", false},
                                         memory_case{"three_hundred_files_enobufs", 300, "ENOBUFS", false},
                                         memory_case{"three_hundred_files_in_batches", 300, "ENOMEM", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rings of the batches hold descriptors 3 to 10 on all CPUs (8 of them).
// The limit on open files falls to 11 (prlimit) while the FIFO P, early in
// the names, waits for its writer; more names than the window holds (1,024)
// come after it, read in batches, and then the last name, which only a plain
// open reads: `big`, of 1 MiB, opened by a worker, or the FIFO Q, opened by
// the printing thread, which has no ring of its own. A name whose open is
// refused gives up a ring that is not in a batch first: every CPU count
// prints the lines of one CPU, which has no rings.
class LimitLoweredBelowTheRings : public testing::TestWithParam<bool> {};

TEST_P(LimitLoweredBelowTheRings, SameLinesAsOneCpu) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "the sanitizer's runtime or the emulator takes descriptors of its own";
#endif
    if (!have("prlimit")) GTEST_SKIP() << "no prlimit";
    const bool last_is_a_fifo = GetParam();
    temp_dir dir;
    std::string list = " s0 P";
    std::string expected = fixtures::line_for("s0", "s0") + fixtures::line_for("P", "written to P");
    dir.write("s0", "s0");
    for (int i = 0; i < 1100; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        const std::string bytes =
            random_bytes(50 + static_cast<std::size_t>(i) % 3000, 900 + static_cast<std::uint32_t>(i));
        dir.write(name, bytes);
        list += " " + name;
        expected += fixtures::line_for(name, bytes);
    }
    if (last_is_a_fifo) {
        list += " Q";
        expected += fixtures::line_for("Q", "written to Q");
    } else {
        const std::string big = random_bytes(MiB, 77);
        dir.write("big", big);
        list += " big";
        expected += fixtures::line_for("big", big);
    }
    // The first line shows once the printing thread has come to P.
    const std::string script = "rm -f P Q out; mkfifo P Q\n\"$@\"" + list +
                               " > out & pid=$!\n"
                               "for k in $(seq 3000); do [ -s out ] && break; sleep 0.01; done\n"
                               "sleep 0.1; prlimit --pid $pid --nofile=11:11\n"
                               "printf 'written to P' > P & writer=$!\n"
                               "printf 'written to Q' > Q & second=$!\n"
                               "( sleep 60; kill $pid ) >/dev/null 2>&1 & watchdog=$!\n"
                               "wait $pid; status=$?\n"
                               "kill $watchdog $writer $second 2>/dev/null; cat out; exit $status";
    for (const auto& wrapper : cpu_wrappers()) {
        for (int run = 0; run < 2; ++run) {
            const auto r = run_entropy(dir, script, wrapper);
            const std::string where = describe(wrapper) + ", run " + std::to_string(run);
            EXPECT_EQ(r.status, 0) << where;
            ASSERT_EQ(first_difference(r.out, expected), "") << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadsCliFaults, LimitLoweredBelowTheRings, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fifo_last" : "large_file_last"; });

// The lines before a FIFO are visible before its open waits for a writer:
// here the writer comes only once it has read the first line. Alone (one
// CPU, threads that do not start) and on all CPUs; timeout stops a run that
// hangs.
TEST(ThreadsCliFaults, LinesBeforeAFifoAreVisibleBeforeItsOpen) {
#if defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "the emulator starts threads of its own";
#endif
    temp_dir dir;
    const fixtures files(dir);
    const std::string expected = "got: " + files.line("hello.bin") + fixtures::line_for("F", "abc");
    const std::string script =
        "rm -f F; mkfifo F\n"
        "timeout 30 \"$@\" hello.bin F | { IFS= read -r l; echo \"got: $l\"; timeout 30 sh -c 'printf abc > F'; cat; }";
#if defined(ENTROPY_SANITIZED)
    const bool strace = false;
#else
    const bool strace = have("strace");
#endif
    expect_script_prints(dir, script, alone_and_threaded(strace), 3, expected);
}

// Lines go out in few writes: the lines are flushed before a stream, not
// before each regular file. 2,000 small files alone and on all CPUs (about
// 70 KB of lines, in writes of 4 KiB to a pipe, about 17), and with a
// /dev/null among every hundred names (a flush before each). A few more are
// allowed for the flushes of a printing thread that waited long on a loaded
// machine; one per file would be 2,000.
TEST(ThreadsCliFaults, FewWritesForManySmallFiles) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    temp_dir dir;
    const fixtures files(dir);
    for (const int streams_every : {0, 100}) {
        std::vector<std::string> args;
        for (int i = 0; i < 2000; ++i) {
            const bool stream = streams_every > 0 && i % streams_every == 50;
            args.push_back(stream ? "/dev/null" : "small" + std::to_string(i % 30) + ".bin");
        }
        const std::string expected = files.lines(args);
        const std::size_t most = expected.size() / 4096 + 40 + (streams_every > 0 ? 2000 / streams_every : 0);
        for (const auto& wrapper : alone_and_threaded(false)) {
            const std::string trace = (dir.path() / "writes.trace").string();
            std::vector<std::string> traced = wrapper;
            for (const auto& w : strace_to(trace, {"-e", "trace=write"})) traced.push_back(w);
            const auto run = run_entropy(dir, "\"$@\" | cat", traced, args);
            const std::string where = describe(wrapper) + ", a stream every " + std::to_string(streams_every);
            EXPECT_EQ(run.out, expected) << where;
            std::size_t writes = 0;
            for (const auto& [thread, call] : read_trace(trace)) writes += call.find("write(1,") != std::string::npos;
            EXPECT_LE(writes, most) << where;
            EXPECT_GE(writes, expected.size() / 4096) << where << ": the trace missed the writes";
        }
    }
}

// A name is looked up once: a name that does not exist gets its line from
// its statx, which found nothing (ENOENT, or ENOTDIR for a path through a
// file), and is never opened; one whose statx failed otherwise (EIO, made
// by strace) is opened, as before. In batches (100 names) and plain (10),
// alone and on all CPUs.
TEST(ThreadsCliFaults, MissingNamesAreNotOpened) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    temp_dir dir;
    const fixtures files(dir);
    for (const std::size_t count : {10, 100}) {
        std::vector<std::string> args;
        std::string expected;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = i % 2 == 0   ? "small" + std::to_string(i % 30) + ".bin"
                                     : i % 4 == 1 ? "nothere" + std::to_string(i)
                                                  : "hello.bin/nothere" + std::to_string(i);
            args.push_back(name);
            expected += i % 2 == 0 ? files.line(name) : "Can not open " + name + "\n";
        }
        for (const bool statx_fails : {false, true}) {
            for (const auto& wrapper : alone_and_threaded(false)) {
                const std::string trace = (dir.path() / "opens.trace").string();
                std::vector<std::string> traced = wrapper;
                for (const auto& w : strace_to(trace, {"-e", "trace=open,openat,statx"})) traced.push_back(w);
                if (statx_fails) {
                    traced.emplace_back("-e");
                    traced.emplace_back("inject=statx:error=EIO");
                }
                const auto r = run_entropy(dir, only_the_program, traced, args);
                const std::string where =
                    describe(wrapper) + ", " + std::to_string(count) + " names" + (statx_fails ? ", statx fails" : "");
                EXPECT_EQ(r.out, expected) << where;
                EXPECT_EQ(r.status, 0) << where;
                std::map<std::string, int> opens;
                std::map<std::string, int> looks;
                for (const auto& c : read_trace(trace)) {
                    const std::string name = first_string(c);
                    if (name.find("nothere") == std::string::npos) continue;
                    if (c.call.find("statx(") != std::string::npos) {
                        ++looks[name];
                    } else {
                        ++opens[name];
                    }
                }
                for (std::size_t i = 1; i < count; i += 2) {
                    EXPECT_EQ(opens[args[i]], statx_fails ? 1 : 0) << where << ": " << args[i];
                    EXPECT_EQ(looks[args[i]], 1) << where << ": " << args[i];
                }
            }
        }
    }
}

// Starting and ending the workers leaves the memory map alone: each change
// to it waits for the page faults of the threads already counting, and they
// for it. Every mapping the threads need is made before the first starts, so
// no thread but the calling one changes the map, and the calling one not
// from its first thread start to its last. A large file alone (its helpers
// start as it is split) and many names (the workers start with the run).
TEST(ThreadsCliFaults, WorkersStartWithoutChangingTheMemoryMap) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "strace follows the emulator, or the sanitizer's runtime, not the program";
#endif
    if (!have("strace")) GTEST_SKIP() << "no strace";
    if (usable_cpus().size() < 2) GTEST_SKIP() << "one CPU in the affinity mask: no worker starts";
    temp_dir dir;
    const fixtures files(dir);
    for (const auto& args : {std::vector<std::string>{"big.bin"}, many_names(files)}) {
        const std::string where = std::to_string(args.size()) + " names";
        const std::string trace = (dir.path() / "map.trace").string();
        const auto r =
            run_entropy(dir, only_the_program,
                        strace_to(trace, {"-e", "trace=clone,clone3,mmap,munmap,mprotect,madvise,mremap"}), args);
        EXPECT_EQ(r.out, files.lines(args)) << where;
        EXPECT_EQ(r.status, 0) << where;
        const std::vector<traced_call> calls = read_trace(trace);
        ASSERT_FALSE(calls.empty()) << where;
        const std::string& caller = calls.front().thread;
        std::size_t first_start = calls.size();
        std::size_t last_start = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].call.starts_with("clone")) {
                first_start = std::min(first_start, i);
                last_start = i;
            }
        }
        ASSERT_LT(first_start, calls.size()) << where << ": no thread started";
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].call.starts_with("clone") || calls[i].call.starts_with("<...")) continue;
            const bool between_starts = i > first_start && i < last_start;
            EXPECT_TRUE(calls[i].thread == caller && !between_starts)
                << where << ": the memory map changed while threads ran: " << calls[i].thread << " " << calls[i].call;
        }
    }
}

// The names of write_names_with_fifos(), with the limit on open files
// lowered to 3 on the running program (prlimit) while the printing thread
// waits for P's writer; then the writer comes. Every line still comes, none waits for good: P gets its
// value; each later name either its value, where it was measured before the
// limit fell, or "Can not open"; one name after the other (one CPU), each
// later name is "Can not open".
TEST(ThreadsCliFaults, LimitLoweredWhileAFifoWaits) {
#if defined(ENTROPY_SANITIZED) || defined(ENTROPY_EMULATED)
    GTEST_SKIP() << "the sanitizer's runtime or the emulator takes descriptors of its own";
#endif
    if (!have("prlimit")) GTEST_SKIP() << "no prlimit";
    temp_dir dir;
    const auto [names, lines, list] = write_names_with_fifos(dir);
    // The first line shows once the printing thread has come to P: it is
    // made visible before P's open.
    const std::string script = "rm -f P R out; mkfifo P R\n\"$@\"" + list +
                               " > out & pid=$!\n"
                               "for k in $(seq 3000); do [ -s out ] && break; sleep 0.01; done\n"
                               "sleep 0.1; prlimit --pid $pid --nofile=3:$(ulimit -Hn)\n"
                               "printf 'written to P' > P & printf 'written to R' > R & writers=$!\n"
                               "( sleep 30; kill $pid ) >/dev/null 2>&1 & watchdog=$!\n"
                               "wait $pid; status=$?\n"
                               "kill $watchdog $writers 2>/dev/null; cat out; exit $status";
    for (const auto& wrapper : cpu_wrappers()) {
        for (int run = 0; run < 3; ++run) {
            const auto r = run_entropy(dir, script, wrapper);
            const std::string where = describe(wrapper) + ", run " + std::to_string(run);
            ASSERT_EQ(r.status, 0) << where << ": " << r.out;
            std::istringstream out(r.out);
            std::string line;
            for (std::size_t i = 0; i < names.size(); ++i) {
                ASSERT_TRUE(std::getline(out, line)) << where << ": no line for " << names[i];
                line += "\n";
                const std::string cannot = "Can not open " + names[i] + "\n";
                const bool alone = wrapper == on_first_cpus(1);
                if (i < 2 || (alone && line != cannot)) {
                    EXPECT_EQ(line, i < 2 ? lines[i] : cannot) << where;
                } else if (line != cannot) {
                    EXPECT_EQ(line, lines[i]) << where;
                }
            }
            EXPECT_FALSE(std::getline(out, line)) << where << ": more lines than names";
        }
    }
}

}  // namespace
