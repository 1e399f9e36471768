// refuse_ring CALL ERROR PROGRAM [ARGUMENT...]: runs PROGRAM with one of the
// io_uring system calls refused, as a container's seccomp profile refuses
// it: CALL is setup, register or enter (io_uring_setup, io_uring_register,
// io_uring_enter), ERROR is EPERM, ENOSYS or EINVAL, the error that call then
// fails with. Every other system call runs. The filter is plain seccomp BPF
// and stays on through the exec, for PROGRAM and all it starts.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_ring knows the system call architecture of x86-64 and aarch64 only"
#endif

struct name_and_number {
    const char* name;
    unsigned number;
};

constexpr name_and_number calls[] = {{"setup", __NR_io_uring_setup},
                                     {"register", __NR_io_uring_register},
                                     {"enter", __NR_io_uring_enter}};
constexpr name_and_number errors[] = {{"EPERM", EPERM}, {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}};

template <std::size_t n>
const name_and_number* find(const name_and_number (&table)[n], const char* name) {
    for (const auto& entry : table) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const name_and_number* call = argc > 3 ? find(calls, argv[1]) : nullptr;
    const name_and_number* error = argc > 3 ? find(errors, argv[2]) : nullptr;
    if (call == nullptr || error == nullptr) {
        (void)std::fputs("usage: refuse_ring setup|register|enter EPERM|ENOSYS|EINVAL PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    // A call through another architecture's numbers (32-bit x86 or Arm)
    // would name another call: the process is killed rather than let through.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call->number, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error->number & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without privileges a filter is taken only from a process that can gain
    // no more of them.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("refuse_ring: seccomp filter");
        return 1;
    }
    ::execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    return 127;
}
