// Runs a function on a thread of its own without root's passes over the permission bits
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so a folder whose mode shuts its owner out
// does so for the test too. Capabilities are per thread on Linux: the rest of the test
// keeps its own; threads the function starts inherit the thread's.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace quilm::test {

// False when the thread could not drop them (the function then did not run).
template <class F> bool as_plain_owner(F&& run) {
    bool dropped = false;
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        if (::syscall(SYS_capset, &header, data) != 0)
            return;
        dropped = true;
        run();
    });
    thread.join();
    return dropped;
}

} // namespace quilm::test
