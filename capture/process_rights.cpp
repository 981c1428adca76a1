#include "process_rights.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kelvaro {
namespace {

// Capabilities are numbered below this on any kernel so far (bits of two 32-bit words).
constexpr int kCapabilityLimit = 64;

}  // namespace

int DropEveryRight() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (int capability = 0; capability < kCapabilityLimit; ++capability) {
        // EINVAL past the kernel's last capability; EPERM without CAP_SETPCAP, as for a user
        // who only has this file's capabilities.
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            break;
        }
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capset, &header, data.data()) != 0) {
        return errno;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace kelvaro
