#pragma once

// Refusals that hold for root too: while a WithoutCapabilities lives, the calling thread
// works without the capabilities it names, and so does every thread it starts
// meanwhile, a test server's included. Without root nothing changes, as the refusals
// hold anyway. Capabilities are a thread's own: the other threads of the test keep
// theirs, and the calling thread has its own back at the end. A program it runs gets
// root's capabilities afresh.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace velk::test {

// A set of capabilities, one bit per number (CAP_...).
using CapabilitySet = uint64_t;

constexpr CapabilitySet CapabilitiesOf(std::initializer_list<int> numbers) {
    CapabilitySet set = 0;
    for (int number : numbers) set |= CapabilitySet{1} << number;
    return set;
}

// Those that pass over a file's mode: reading, writing and searching whatever the mode
// says, and acting as every file's owner.
constexpr CapabilitySet kFileCapabilities = CapabilitiesOf({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER});
// Binding a port below the first unprivileged one.
constexpr CapabilitySet kBindLowPorts = CapabilitiesOf({CAP_NET_BIND_SERVICE});
// The whole effective set.
constexpr CapabilitySet kEveryCapability = ~CapabilitySet{0};

class WithoutCapabilities {
public:
    explicit WithoutCapabilities(CapabilitySet dropped) {
        held_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        if (!held_) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~uint32_t(dropped);
        lowered[1].effective &= ~uint32_t(dropped >> 32);
        held_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutCapabilities() {
        if (held_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutCapabilities(const WithoutCapabilities&) = delete;
    WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;

    // Whether they could be dropped (they always can, short of a kernel that refuses
    // the call).
    bool Held() const { return held_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool held_ = false;
};

}  // namespace velk::test
