#pragma once
// The library's side of the second rar reader: starts the helper program (UnarrChild.cpp)
// on one archive, reads its list of members and the bytes of the members asked for, and
// believes nothing it is sent beyond the protocol's limits. A child that dies, goes past
// its limits, hangs or breaks the protocol is killed and said to have failed.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace unarrpath {

struct Member {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string name;
};

enum class Outcome {
    Ok,
    Failed,   // libunarr could not unpack the member: damage
    Stopped,  // the sink said stop
    Crashed,  // the child died or broke the protocol
    Limit,    // the child went past its memory or CPU limit, or stopped answering
    Missing,  // the helper is not there or cannot be started
};

class Child {
public:
    // idle is called between the short slices in which the child's answers are waited for,
    // so that the caller lets its messages through; false stops the wait (Stopped).
    explicit Child(std::function<bool()> idle = {}) : idle_(std::move(idle)) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts the helper on the archive and takes its list of at most maxMembers members.
    // Ok when it opened the archive; Failed when libunarr refused it.
    Outcome Start(const std::string& archive, bool solid, size_t maxMembers);
    const std::vector<Member>& Members() const { return members_; }

    // Unpacks member `index` of the list into sink, piece by piece; never more than the
    // listed size. After anything but Ok or Failed the child is gone.
    Outcome Extract(uint32_t index, const std::function<bool(const void*, size_t)>& sink);

    // The helper beside this library; empty when the library's folder is not known.
    static std::string HelperPath();

private:
    bool Read(void* data, size_t size);
    bool ReadHead(uint8_t& type, uint32_t& size);  // a frame's type and payload length
    bool Write(const void* data, size_t size);
    Outcome Fail(Outcome why);
    Outcome Died();
    void Kill();

    pid_t pid_ = -1;
    int fd_ = -1;
    int waitMs_ = 30000;
    bool timedOut_ = false;
    bool stopped_ = false;
    std::function<bool()> idle_;
    std::vector<Member> members_;
    std::vector<uint8_t> buffer_;
};

}  // namespace unarrpath
