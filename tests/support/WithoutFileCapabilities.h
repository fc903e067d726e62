#pragma once

// File permissions that hold for root too: while one of these lives, the calling thread
// works without the capabilities that pass over a file's mode (reading, writing and
// searching whatever the mode says, acting as every file's owner), and so does every
// thread it starts meanwhile, a test server's included. Without root nothing changes,
// as the modes hold anyway. Capabilities are a thread's own: the other threads of the
// test keep theirs, and the calling thread has its own back at the end.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velk::test {

class WithoutFileCapabilities {
public:
    WithoutFileCapabilities() {
        held_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        if (!held_) return;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        constexpr uint32_t kFileCapabilities =
            (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
        dropped[0].effective &= ~kFileCapabilities;
        held_ = ::syscall(SYS_capset, &header_, dropped) == 0;
    }
    ~WithoutFileCapabilities() {
        if (held_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileCapabilities(const WithoutFileCapabilities&) = delete;
    WithoutFileCapabilities& operator=(const WithoutFileCapabilities&) = delete;

    // Whether the capabilities could be dropped (they always can, short of a kernel
    // that refuses the call).
    bool Held() const { return held_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool held_ = false;
};

}  // namespace velk::test
