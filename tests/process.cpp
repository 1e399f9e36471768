/*
 * Spawns a child process, collects its standard output and error through two pipes until both
 * reach end of file, then reaps it and turns its wait status into one number. Programs built for
 * the target go through the same path, with the emulator's words put in front when one is
 * configured.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The emulator and its options in a cross build; empty natively.
const std::vector<std::string> target_emulator{TARGET_EMULATOR};

}  // namespace

process_result run_process(const std::string& path, const std::vector<std::string>& argv, const std::string& cwd) {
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
    // File actions run in the child before the exec, so a relative path is looked up from cwd.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see end of file. After a
    // failed spawn this leaves no writers, so the loop ends at once.
    close(out[1]);
    close(err[1]);

    // Drain both pipes together so that neither can fill up and block the child.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    char chunk[65536];
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll() skips negative descriptors, so the other pipe can still be waited on.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    if (spawned != 0) return result;

    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid) {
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
