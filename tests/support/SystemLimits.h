#pragma once

// Real limits of the system, set for a while inside a test (ctest runs every test in a
// process of its own): a resource limit of the process, how many more descriptors may
// open, how large a file may grow, and a kernel that makes no nameless files or has no
// openat2.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace velk::test {

// The soft limit of resource (RLIMIT_...) at value while it lives, the hard one as it
// was; then the soft one as it was too.
class ResourceLimit {
public:
    ResourceLimit(int resource, rlim_t value) : resource_(resource) {
        held_ = ::getrlimit(resource, &saved_) == 0;
        if (!held_) return;
        rlimit limit = saved_;
        limit.rlim_cur = value;
        held_ = ::setrlimit(resource, &limit) == 0;
    }
    ~ResourceLimit() {
        if (held_) ::setrlimit(resource_, &saved_);
    }
    ResourceLimit(const ResourceLimit&) = delete;
    ResourceLimit& operator=(const ResourceLimit&) = delete;

    // Whether the limit could be set.
    bool Held() const { return held_; }

private:
    int resource_;
    rlimit saved_{};
    bool held_ = false;
};

// Exactly count more descriptors can open while it lives; past them an open fails with
// EMFILE. Every descriptor open now stays below the limit, so one that closes meanwhile
// can open again: the limit goes to just above the highest in use and count more, and
// the free numbers below it are taken but count of them. What it took it gives back, and
// the limit too, when it goes.
class DescriptorsLeft {
public:
    explicit DescriptorsLeft(int count) : limit_(RLIMIT_NOFILE, rlim_t(HighestInUse() + 1 + count)) {
        if (!limit_.Held()) return;
        for (int fd; (fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
        for (int i = 0; i < count && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~DescriptorsLeft() {
        for (int fd : taken_) ::close(fd);
    }
    DescriptorsLeft(const DescriptorsLeft&) = delete;
    DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

    // Whether the limit could be set.
    bool Held() const { return limit_.Held(); }

private:
    // Read while the limit is still up: reading the folder takes a descriptor.
    static int HighestInUse() {
        int highest = STDERR_FILENO;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        return highest;
    }

    ResourceLimit limit_;
    std::vector<int> taken_;
};

// No file grows past bytes while it lives: the write that would fails with EFBIG
// (SIGXFSZ, which would end the process, is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : limit_(RLIMIT_FSIZE, bytes) {}

private:
    // Ignored from before the limit is set until after it is gone.
    class IgnoredSignal {
    public:
        explicit IgnoredSignal(int number) : number_(number), saved_(::signal(number, SIG_IGN)) {}
        ~IgnoredSignal() { ::signal(number_, saved_); }
        IgnoredSignal(const IgnoredSignal&) = delete;
        IgnoredSignal& operator=(const IgnoredSignal&) = delete;

    private:
        int number_;
        void (*saved_)(int);
    };

    IgnoredSignal ignored_{SIGXFSZ};
    ResourceLimit limit_;
};

// From now on, for every thread of this process: a system call of another architecture
// goes on, the rest goes through rules, which begin with the call's number loaded. False
// where no filter can be set (then the caller skips).
inline bool FilterSystemCalls(const std::vector<sock_filter>& rules) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    filter.insert(filter.end(), rules.begin(), rules.end());
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
#else
    (void)rules;
    return false;
#endif
}

// From now on, for every thread of this process, an open asking for O_TMPFILE fails with
// EOPNOTSUPP, as on a file system that cannot make nameless files. False where no
// filter can be set (then the caller skips).
inline bool WithoutNamelessFiles() {
#if defined(__x86_64__)
    constexpr unsigned kOpen = SYS_open;
#else
    constexpr unsigned kOpen = ~0u;  // no open on aarch64, only openat
#endif
    constexpr unsigned kTmpfile = __O_TMPFILE;
    // The flags are the third argument of openat and the second of open; their low word.
    const bool set = FilterSystemCalls({
        /* 0 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
        /* 1 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        /* 2 */ BPF_STMT(BPF_JMP | BPF_JA, 2),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOpen, 0, 4),
        /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        /* 5 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kTmpfile),
        /* 6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kTmpfile, 0, 1),
        /* 7 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        /* 8 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    if (!set) return false;
    int probe = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe >= 0) ::close(probe);
    return probe < 0 && errno == EOPNOTSUPP;
}

// From now on, for every thread of this process, openat2 fails with ENOSYS, as on a
// kernel that lacks it. False where no filter can be set (then the caller skips).
inline bool WithoutOpenat2() {
    const bool set = FilterSystemCalls({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    if (!set) return false;
    open_how how{};
    how.flags = O_PATH;
    return ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) < 0 && errno == ENOSYS;
}

}  // namespace velk::test
