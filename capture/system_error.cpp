#include "system_error.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "error_line.h"

namespace kelvaro {
namespace {

constexpr char kRemedyPrefix[] = "Нужны права на захват: ";
constexpr char kSetCapability[] = "sudo setcap cap_net_raw+ep ";
// The capability on a helper that anyone may run lets anyone capture: the line says so, and how
// to keep it to the user's group. chown clears file capabilities, so the group goes first.
constexpr char kAnyoneMayCapture[] =
    " — так захватывать сможет любой пользователь; только ваша группа — сначала: "
    "sudo chgrp \"$(id -gn)\" ";
constexpr char kGroupOnlyMode[] = "sudo chmod 0750 ";
constexpr char kJoinGroup[] = "sudo usermod -aG kelvaro \"$USER\" и войдите в систему заново";
// The installed helper: whoever is in this group may run it, and it holds the capability.
constexpr char kCaptureGroup[] = "kelvaro";
constexpr mode_t kInstalledMode = 0750;
constexpr std::size_t kGroupBufferBytes = 16 * 1024;

// The path as a shell word, so that the command can be pasted as it stands.
std::string ShellWord(const std::string& path) {
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789/._+-") == std::string::npos;
    if (plain) {
        return path;
    }
    std::string word = "'";
    for (const char c : path) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

}  // namespace

std::string CaptureRightsRemedy(const std::string& helperPath) {
    struct stat status {};
    bool installed = false;
    if (stat(helperPath.c_str(), &status) == 0 && (status.st_mode & 07777) == kInstalledMode) {
        group entry{};
        group* found = nullptr;
        std::vector<char> buffer(kGroupBufferBytes);
        installed = getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
                    found && std::strcmp(found->gr_name, kCaptureGroup) == 0;
    }
    // A user who may not run it is not in the group yet, or has not logged in again since
    // joining; one who may run it and is still refused lacks the capability on the file.
    if (installed && access(helperPath.c_str(), X_OK) != 0) {
        return std::string(kRemedyPrefix) + kJoinGroup;
    }
    const std::string helper = ShellWord(helperPath);
    return kRemedyPrefix + (kSetCapability + helper) + kAnyoneMayCapture + helper + " && " +
           kGroupOnlyMode + helper;
}

}  // namespace kelvaro
