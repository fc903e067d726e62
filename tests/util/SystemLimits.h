#pragma once

// Real limits of the system, set for a while inside a test (ctest runs every test in a
// process of its own): how many more descriptors may open, how large a file may grow,
// and a kernel that makes no nameless files.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace velk::test {

// Exactly count more descriptors can open while it lives (the lowest free numbers);
// past them an open fails with EMFILE.
class DescriptorsLeft {
public:
    explicit DescriptorsLeft(int count) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int fd = 0;
        for (int free = 0;; ++fd)
            if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free > count) break;
        rlimit limit = saved_;
        limit.rlim_cur = rlim_t(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~DescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorsLeft(const DescriptorsLeft&) = delete;
    DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

private:
    rlimit saved_{};
};

// No file grows past bytes while it lives: the write that would fails with EFBIG
// (SIGXFSZ, which would end the process, is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        signal_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, signal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*signal_)(int) = SIG_DFL;
};

// From now on, for every thread of this process, an open asking for O_TMPFILE fails with
// EOPNOTSUPP, as on a file system that cannot make nameless files. False where no
// filter can be set (then the caller skips).
inline bool WithoutNamelessFiles() {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
    constexpr unsigned kOpen = SYS_open;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
    constexpr unsigned kOpen = ~0u;  // no open here, only openat
#else
    return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
    constexpr unsigned kTmpfile = __O_TMPFILE;
    // The flags are the third argument of openat and the second of open; their low word.
    sock_filter filter[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
        /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        /* 6 */ BPF_STMT(BPF_JMP | BPF_JA, 2),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOpen, 0, 4),
        /* 8 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 9 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kTmpfile),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kTmpfile, 0, 1),
        /* 11 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) return false;
    int probe = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe >= 0) ::close(probe);
    return probe < 0 && errno == EOPNOTSUPP;
#endif
}

}  // namespace velk::test
