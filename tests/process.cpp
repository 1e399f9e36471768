#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// The emulator and its options in a cross build; empty natively.
const std::vector<std::string> target_emulator{TARGET_EMULATOR};

// The bytes of the file `path` (a /proc entry); empty if it cannot be read.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The numeric names in the directory `path` (/proc, or a process's task or
// fd folder).
std::vector<long> numbered_entries(const std::string& path) {
    std::vector<long> numbers;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return numbers;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long n = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') numbers.push_back(n);
    }
    closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The fields of /proc/PID/stat after the command name: state first, then
// the parent, the process group and so on.
std::string stat_fields(const std::string& stat_path) {
    const std::string stat = read_text(stat_path);
    const auto close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 2);
}

// A line on the process `pid`: its name, command line, and each thread's
// state and the kernel function it waits in.
std::string describe_process(long pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string comm = read_text(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string cmdline = read_text(dir + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.size() > 160) cmdline = cmdline.substr(0, 160) + "...";
    std::string line = "  pid " + std::to_string(pid) + " (" + comm + ") " + cmdline + "\n    threads:";
    for (const long tid : numbered_entries(dir + "/task")) {
        const std::string task = dir + "/task/" + std::to_string(tid);
        line += ' ';
        line += stat_fields(task + "/stat").substr(0, 1);
        line += ':';
        line += read_text(task + "/wchan");
    }
    return line + "\n";
}

// What was still running when a run was stopped at its limit: the
// processes of the group `group`, and every other process that still held
// one of the pipes `pipe_inodes` (standard output and error of the run) open, such as
// one the program started that outlived it.
std::string still_running(pid_t group, const std::vector<ino_t>& pipe_inodes) {
    std::string members, holders;
    for (const long pid : numbered_entries("/proc")) {
        if (pid == getpid()) continue;
        const std::string dir = "/proc/" + std::to_string(pid);
        // The state, the parent and then the group.
        const std::string fields = stat_fields(dir + "/stat");
        if (fields.size() < 2) continue;
        char* end = nullptr;
        (void)std::strtol(fields.c_str() + 1, &end, 10);
        if (std::strtol(end, nullptr, 10) == group) {
            members += describe_process(pid);
            continue;
        }
        for (const long fd : numbered_entries(dir + "/fd")) {
            char target[64];
            const std::string link = dir + "/fd/" + std::to_string(fd);
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            const bool held = std::any_of(pipe_inodes.begin(), pipe_inodes.end(), [&](ino_t inode) {
                return std::string(target) == "pipe:[" + std::to_string(inode) + "]";
            });
            if (held) {
                holders += describe_process(pid);
                break;
            }
        }
    }
    return "processes of the run:\n" + (members.empty() ? "  none\n" : members) +
           "other processes holding its output open:\n" + (holders.empty() ? "  none\n" : holders);
}

// The inode of the pipe `fd`, to find who else holds it.
ino_t inode_of(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

process_result run_process(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd,
                           std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    const bool limited = limit.count() > 0;
    process_result result{{}, {}, -1};
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Nothing else that the test runner left open: tests that limit the
    // descriptors count on standard input, output and error alone.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // A group of its own when limited, so that whatever it started (and did
    // not move to a group of its own) can be stopped with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (limited) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    const std::vector<ino_t> pipe_inodes{inode_of(out[0]), inode_of(err[0])};

    // The milliseconds left until the deadline for poll(); -1 without a limit.
    const auto wait_ms = [&]() -> int {
        if (!limited) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    };
    // Kills the group at the deadline; reports what was still running first.
    bool stopped = false;
    const auto stop = [&]() {
        result.err +=
            "\n[stopped after " + std::to_string(limit.count()) + " ms: " + still_running(pid, pipe_inodes) + "]\n";
        kill(-pid, SIGKILL);
        stopped = true;
    };

    // Drain both pipes together so that neither can fill up and block the child.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    char chunk[65536];
    while (open_pipes > 0) {
        const int ready = poll(fds, 2, wait_ms());
        if (ready < 0) break;
        if (ready == 0) {
            // Whatever still holds the pipes is not waited for.
            stop();
            for (auto& fd : fds) {
                if (fd.fd >= 0) close(fd.fd);
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    if (spawned != 0) return result;

    int wstatus = 0;
    // With a limit, the program may also have closed its output and not
    // ended: it is polled for until the deadline, then stopped.
    pid_t waited = 0;
    while ((waited = waitpid(pid, &wstatus, limited && !stopped ? WNOHANG : 0)) == 0) {
        if (wait_ms() == 0) stop();
        else (void)poll(nullptr, 0, 10);
    }
    if (stopped) {
        result.status = status_stopped_at_limit;
    } else if (waited == pid) {
        if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
        else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

std::vector<std::string> target_command(const std::string& path) {
    auto command = target_emulator;
    command.push_back(path);
    return command;
}

process_result run_target(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd) {
    if (target_emulator.empty()) return run_process(path, argv, cwd);
    // qemu-user's -0 sets the emulated program's argv[0].
    auto command = target_emulator;
    // With path /bin/ls and argv {ls, -l}, the emulator's words are followed by -0 ls /bin/ls -l.
    if (!argv.empty()) command.insert(command.end(), {"-0", argv.front()});
    command.push_back(path);
    if (!argv.empty()) command.insert(command.end(), argv.begin() + 1, argv.end());
    return run_process(command.front(), command, cwd);
}
