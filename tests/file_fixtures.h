// For tests that write files: a scratch directory, the names in a directory, and checks run in a
// forked child where a file size limit, another identity or a tiny file system must not touch the
// test process.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace kelvaro::test {

inline constexpr uid_t kNobody = 65534;

// A directory of the test's own under /tmp, removed with what is in it.
class TScratchDirectory {
public:
    // Throws when no directory can be made, which fails the test.
    explicit TScratchDirectory(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(name.data())) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
        }
        FPath = name;
    }
    ~TScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TScratchDirectory(const TScratchDirectory&) = delete;
    TScratchDirectory& operator=(const TScratchDirectory&) = delete;

    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// The names in `directory`, "." and ".." aside.
inline std::set<std::string> NamesIn(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Runs `body` in a forked child (for limits, identities and mounts that must not touch the test
// process) and returns what it returned: empty for success.
inline std::string InChild(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(pipeFds[0]);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& e) {
            // The child must never return into the test runner.
            result = e.what();
        }
        [[maybe_unused]] const ssize_t n = write(pipeFds[1], result.data(), result.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string result;
    char chunk[256];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) {
        result.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? result : "the child died";
}

// The preparations below return an empty string, or what failed; "SKIP: …" where the system
// cannot do it, which passes the case over.

// For a child run as root.
inline std::string BecomeNobody() {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
        return "cannot become nobody";
    }
    return "";
}

// Lowers this process's file size limit to `bytes`, with SIGXFSZ ignored so that a write past it
// fails with EFBIG instead of killing the process. Nothing is put back (see TFileSizeLimit).
inline std::string LimitFileSize(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return "getrlimit failed";
    }
    limit.rlim_cur = bytes;
    return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? "" : "setrlimit failed";
}

// A tiny file system of `size` (as mount says it: "32k") over `directory`, seen only by this
// process: for a child run as root.
inline std::string MountTinyTmpfs(const std::string& directory, const std::string& size) {
    const std::string options = "size=" + size + ",mode=0755";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return "SKIP: cannot mount a tmpfs";
    }
    return "";
}

// LimitFileSize in the test process itself, put back when this goes.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t bytes)
        : FPreviousHandler(std::signal(SIGXFSZ, SIG_IGN)),
          FSaved(getrlimit(RLIMIT_FSIZE, &FPrevious) == 0),
          FError(FSaved ? LimitFileSize(bytes) : "getrlimit failed") {}
    ~TFileSizeLimit() {
        if (FSaved) {
            setrlimit(RLIMIT_FSIZE, &FPrevious);
        }
        std::signal(SIGXFSZ, FPreviousHandler);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

    // Empty when the limit is in place.
    const std::string& Error() const { return FError; }

private:
    using THandler = void (*)(int);
    THandler FPreviousHandler;
    rlimit FPrevious{};
    bool FSaved;
    std::string FError;
};

// A way writing a file can fail: `prepare` runs in the child first, then the writing to `target`
// must fail with `expected`.
struct TWriteFailure {
    const char* name;
    bool needsRoot;
    std::function<std::string()> prepare;
    std::string target;
    int expected;
};

// Runs `check` for each failure in a child of its own after the failure's preparation; `check`
// returns what went wrong, or nothing. Cases that need root are passed over without it.
inline void ExpectEachInAChild(const std::vector<TWriteFailure>& failures,
                               const std::function<std::string(const TWriteFailure&)>& check) {
    const bool root = geteuid() == 0;
    for (const TWriteFailure& failure : failures) {
        SCOPED_TRACE(failure.name);
        if (failure.needsRoot && !root) {
            continue;
        }
        const std::string outcome = InChild([&] {
            if (std::string failed = failure.prepare ? failure.prepare() : ""; !failed.empty()) {
                return failed;
            }
            return check(failure);
        });
        if (outcome.rfind("SKIP", 0) == 0) {
            std::printf("%s: %s\n", failure.name, outcome.c_str());
            continue;
        }
        EXPECT_EQ(outcome, "");
    }
}

}  // namespace kelvaro::test
