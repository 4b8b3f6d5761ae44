#include "UnarrPath.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "UnarrProtocol.h"
#include "archives/UnRarApi.h"

extern char** environ;

namespace unarrpath {

using namespace unarrproto;

namespace {

// The child is waited for in slices this long, the caller's messages let through between them.
constexpr int kSliceMs = 50;
// How long a child that has not yet exited is given after its socket is closed.
constexpr int kExitWaitMs = 1000;

int64_t NowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string Child::HelperPath() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&Child::HelperPath), &info) || !info.dli_fname) return {};
    std::string lib = info.dli_fname;
    size_t slash = lib.rfind('/');
    // Never a name the current folder would resolve: whatever lies there is not ours to run.
    return slash == std::string::npos ? std::string() : lib.substr(0, slash + 1) + RAR_UNPACKER_NAME;
}

Child::~Child() {
    if (pid_ < 0) return;
    // Told to end by the closed socket; one that does not within a second is killed.
    ::close(fd_);
    fd_ = -1;
    const int64_t until = NowMs() + kExitWaitMs;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (NowMs() >= until) {
            Kill();
            break;
        }
        ::usleep(2000);
    }
    pid_ = -1;
}

void Child::Kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Outcome Child::Fail(Outcome why) {
    Kill();
    return why;
}

// The child's end: a limit it reached, or a crash.
Outcome Child::Died() {
    if (stopped_) return Fail(Outcome::Stopped);
    if (timedOut_) return Fail(Outcome::Limit);
    if (pid_ < 0) return Outcome::Crashed;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // It closed its end: it is ending or has ended. Should it hang on, it is killed.
    int status = 0;
    pid_t r = 0;
    const int64_t until = NowMs() + kExitWaitMs;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && NowMs() < until) ::usleep(2000);
    if (r < 0 && errno == ECHILD) {
        // Reaped already (SIGCHLD ignored): nothing to tell it by, and its id may be reused.
        pid_ = -1;
        return Outcome::Crashed;
    }
    if (r != pid_) {
        Kill();
        return Outcome::Crashed;
    }
    pid_ = -1;
    // The dynamic loader's answer when the helper's libraries are missing.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return Outcome::Missing;
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) return Outcome::Limit;
    return Outcome::Crashed;
}

// Waits in short slices, never long on the caller's thread: the caller's messages are let
// through at least once a slice, and waitMs_ of silence ends the child.
bool Child::Read(void* data, size_t size) {
    char* p = static_cast<char*>(data);
    int64_t heard = NowMs(), idled = heard;
    while (size > 0) {
        pollfd pfd{fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, kSliceMs);
        if (r < 0 && errno != EINTR) return false;
        const int64_t now = NowMs();
        // Silence is judged after a poll that found nothing, so that time the caller spent
        // on its messages is no silence of the child's when its answer is waiting.
        if (r == 0 && now - heard >= waitMs_) {
            timedOut_ = true;
            return false;
        }
        if (now - idled >= kSliceMs) {
            if (idle_ && !idle_()) {
                stopped_ = true;
                return false;
            }
            idled = NowMs();
        }
        if (r <= 0) continue;
        ssize_t n = ::recv(fd_, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        heard = NowMs();
    }
    return true;
}

bool Child::ReadHead(uint8_t& type, uint32_t& size) {
    uint8_t head[kHeadSize];
    if (!Read(head, sizeof head)) return false;
    GetHead(head, type, size);
    return true;
}

bool Child::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL: a child that is gone must not take the reader with it by SIGPIPE.
        ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Outcome Child::Start(const std::string& archive, bool solid, size_t maxMembers) {
    if (const char* wait = std::getenv("VELLICOR_UNARR_WAIT_MS"); wait && std::atoi(wait) > 0) waitMs_ = std::atoi(wait);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Outcome::Crashed;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    // libunarr speaks its mind on standard error; nobody is listening.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Signals the reader blocks or ignores are not the child's business.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string helper = HelperPath();
    // The child ends with the reader (strictly, with this thread: the window's, which lasts as
    // long as the reader); it checks that this process is still its parent.
    std::string name = archive, mode = solid ? "solid" : "plain", parent = std::to_string(::getpid());
    char* argv[] = {helper.data(), name.data(), mode.data(), parent.data(), nullptr};
    pid_t pid = -1;
    int rc = helper.empty() ? ENOENT : ::posix_spawn(&pid, helper.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return Outcome::Missing;
    }
    pid_ = pid;
    fd_ = sv[0];
    for (;;) {
        uint8_t type;
        uint32_t size;
        if (!ReadHead(type, size)) return Died();
        if (type == kEnd) {
            uint8_t end[2];
            if (size != sizeof end) return Fail(Outcome::Crashed);
            if (!Read(end, sizeof end)) return Died();
            // end[1]: libunarr reached the end header; the members listed are what counts.
            return end[0] ? Outcome::Ok : Outcome::Failed;
        }
        if (type != kEntry || size < 16 || size > 16 + kMaxName || members_.size() >= maxMembers)
            return Fail(Outcome::Crashed);
        std::vector<uint8_t> payload(size);
        if (!Read(payload.data(), size)) return Died();
        Member m;
        m.offset = GetU64(payload.data());
        m.size = GetU64(payload.data() + 8);
        m.name.assign(reinterpret_cast<const char*>(payload.data()) + 16, size - 16);
        members_.push_back(std::move(m));
    }
}

Outcome Child::Extract(uint32_t index, const std::function<bool(const void*, size_t)>& sink) {
    if (pid_ < 0 || index >= members_.size()) return Outcome::Crashed;
    uint8_t request[kHeadSize + 4];
    PutHead(request, kExtract, 4);
    PutU32(request + kHeadSize, index);
    if (!Write(request, sizeof request)) return Died();
    if (buffer_.size() < kMaxData) buffer_.resize(kMaxData);
    const uint64_t expected = members_[index].size;
    uint64_t done = 0;
    for (;;) {
        uint8_t type;
        uint32_t size;
        if (!ReadHead(type, size)) return Died();
        if (type == kData) {
            // Never more than the member's listed size, in pieces of the agreed size at most.
            if (size == 0 || size > kMaxData || size > expected - done) return Fail(Outcome::Crashed);
            if (!Read(buffer_.data(), size)) return Died();
            done += size;
            if (!sink(buffer_.data(), size)) return Fail(Outcome::Stopped);
            continue;
        }
        if (size != 0) return Fail(Outcome::Crashed);
        // A member passed over on the way: nothing to keep, but the sink is told, so that
        // the reader lets its messages through and may stop.
        if (type == kProgress) {
            if (!sink(nullptr, 0)) return Fail(Outcome::Stopped);
            continue;
        }
        if (type == kDone) return done == expected ? Outcome::Ok : Fail(Outcome::Crashed);
        if (type == kFailed) return Outcome::Failed;
        if (type == kMemory) return Fail(Outcome::Limit);
        return Fail(Outcome::Crashed);
    }
}

}  // namespace unarrpath
