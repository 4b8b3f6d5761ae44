// The second rar reader, a program of its own: unpacks old rar archives that libarchive
// refuses (solid RAR 1.5-4, RAR 2.0 with comments) through libunarr. libunarr 1.0.1 has
// faults a hostile archive reaches, so it runs here, one process per open archive, under
// memory and CPU limits, and whatever it does ends this process only.
//
// Usage: unrar-unarr ARCHIVE [solid|plain [PARENT]]. Talks on standard input and output in frames
// (UnarrProtocol.h): first one Entry frame per member and an End frame, then for each
// Extract request the member's Data frames and Done (or Failed, or Memory).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unarr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UnarrProtocol.h"

namespace {

using namespace unarrproto;

bool WriteAll(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(1, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(0, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool Send(uint8_t type, const void* payload, uint32_t size) {
    uint8_t head[kHeadSize];
    PutHead(head, type, size);
    return WriteAll(head, sizeof head) && (size == 0 || WriteAll(payload, size));
}

// A line per member unpacked and per restart, for the tests that count the work done.
void Trace(const char* what, uint32_t index) {
    static const char* path = std::getenv("VELLICOR_UNARR_TRACE");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %u\n", what, index);
        std::fclose(f);
    }
}

void Limit(int resource, rlim_t value) {
    struct rlimit rl {value, value};
    ::setrlimit(resource, &rl);
}

struct Member {
    off64_t offset;
    size_t size;
};

// After the last piece of a member failed: true when libunarr had unpacked all of it and
// failed it on its CRC alone (the stream goes on behind it). Asked for nothing more, it
// repeats only that check; data it could not unpack leave nothing to check yet.
bool FailedOnlyItsCrc(ar_archive* ar, std::vector<uint8_t>& buffer) {
    return errno != ENOMEM && !ar_entry_uncompress(ar, buffer.data(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    // Ends with the reader, also when libunarr loops and never reads the closed socket. A
    // reader that ended before this was set has left this process to another parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc > 3 && std::strtoll(argv[3], nullptr, 10) != ::getppid()) return 0;
    Limit(RLIMIT_AS, kChildMemory);
    struct rlimit cpu {kChildCpuSeconds, kChildCpuSeconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    Limit(RLIMIT_CORE, 0);
    // It writes no file, bar the tests' trace.
    Limit(RLIMIT_FSIZE, std::getenv("VELLICOR_UNARR_TRACE") ? 1 << 20 : 0);
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing the reader had open is this program's business.
    ::close_range(3, ~0u, 0);
    if (argc < 2) return 2;
    const bool solid = argc > 2 && std::strcmp(argv[2], "solid") == 0;
    // Test hooks: a child that dies, hangs, eats memory or talks nonsense.
    const char* hook = std::getenv("VELLICOR_UNARR_TEST");
    std::string test = hook ? hook : "";
    if (test == "hang-list")
        for (;;) ::pause();

    std::vector<Member> members;
    ar_stream* stream = ar_open_file(argv[1]);
    ar_archive* ar = stream ? ar_open_rar_archive(stream) : nullptr;
    if (!ar) {
        uint8_t end[2] = {0, 0};
        Send(kEnd, end, sizeof end);
        return 0;
    }
    while (ar_parse_entry(ar)) {
        const char* name = ar_entry_get_name(ar);
        std::string n = name ? name : "";
        if (n.size() > kMaxName) n.resize(kMaxName);
        std::vector<uint8_t> payload(16 + n.size());
        const uint64_t offset = static_cast<uint64_t>(ar_entry_get_offset(ar));
        const uint64_t size = ar_entry_get_size(ar);
        PutU64(payload.data(), offset);
        PutU64(payload.data() + 8, size);
        std::memcpy(payload.data() + 16, n.data(), n.size());
        if (!Send(kEntry, payload.data(), static_cast<uint32_t>(payload.size()))) return 0;
        members.push_back({ar_entry_get_offset(ar), static_cast<size_t>(size)});
    }
    uint8_t end[2] = {1, static_cast<uint8_t>(ar_at_eof(ar) ? 1 : 0)};
    if (test == "garbage") {
        // A frame that claims more than any frame may hold.
        uint8_t head[kHeadSize];
        PutHead(head, kData, 0xFFFFFFF0u);
        WriteAll(head, sizeof head);
    }
    if (!Send(kEnd, end, sizeof end)) return 0;

    std::vector<uint8_t> buffer(kMaxData);
    // The member the archive stands at, unpacked to its end (-1: none yet).
    int64_t current = -1;
    for (;;) {
        uint8_t head[kHeadSize];
        if (!ReadAll(head, sizeof head)) break;
        uint8_t type;
        uint32_t size;
        GetHead(head, type, size);
        if (type != kExtract || size != 4) break;
        uint8_t arg[4];
        if (!ReadAll(arg, sizeof arg)) break;
        const uint32_t index = GetU32(arg);
        if (index >= members.size()) break;
        if (test == "abort") std::abort();
        if (test == "hang")
            for (;;) ::pause();
        if (test == "hog")
            // Memory taken up to the limit, touched so that the limit and not the lazy kernel
            // stops it; libunarr then finds none for its work.
            for (size_t piece : {size_t(1) << 20, size_t(4096), size_t(64)})
                while (void* p = std::malloc(piece)) std::memset(p, 1, piece);
        bool ok = true;
        errno = 0;
        if (static_cast<int64_t>(index) == current + 1 && current >= 0) {
            ok = ar_parse_entry(ar) && ar_entry_get_offset(ar) == members[index].offset;
        } else if (solid) {
            // libunarr unpacks a solid stream from its first member whichever member it is
            // asked for. The members before the one asked for are unpacked here instead, from
            // where the archive stands (or from the first, going back), once each and with a
            // Progress frame each: the reader lets its messages through meanwhile (Esc
            // stops it), and a long way is not taken for a hang.
            size_t i = current >= 0 && static_cast<int64_t>(index) > current ? static_cast<size_t>(current) + 1 : 0;
            if (i == 0) Trace("seek", 0);
            ok = i == 0 ? ar_parse_entry_at(ar, members[0].offset)
                        : ar_parse_entry(ar) && ar_entry_get_offset(ar) == members[i].offset;
            for (; ok && i < index; ++i) {
                Trace("unpack", static_cast<uint32_t>(i));
                for (size_t left = ar_entry_get_size(ar); ok && left > 0;) {
                    size_t n = left < buffer.size() ? left : buffer.size();
                    ok = ar_entry_uncompress(ar, buffer.data(), n);
                    // A member passed over that fails its CRC is not this request's business.
                    if (!ok && n == left && FailedOnlyItsCrc(ar, buffer)) ok = true;
                    left -= n;
                }
                if (ok && !Send(kProgress, nullptr, 0)) return 0;
                ok = ok && ar_parse_entry(ar) && ar_entry_get_offset(ar) == members[i + 1].offset;
            }
        } else {
            Trace("seek", index);
            ok = ar_parse_entry_at(ar, members[index].offset);
        }
        current = index;
        if (ok) Trace("unpack", index);
        bool whole = false;  // every byte came out, and only the CRC failed
        for (size_t left = ok ? ar_entry_get_size(ar) : 0; ok && left > 0;) {
            size_t n = left < buffer.size() ? left : buffer.size();
            ok = ar_entry_uncompress(ar, buffer.data(), n);
            // libunarr checks the CRC itself and fails the last piece when it does not match:
            // that piece is sent all the same, so that the library can tell a CRC mismatch
            // (its own check) from data that could not be unpacked.
            whole = !ok && n == left && FailedOnlyItsCrc(ar, buffer);
            if ((ok || whole) && !Send(kData, buffer.data(), static_cast<uint32_t>(n))) return 0;
            left -= n;
        }
        if (!ok) {
            // A CRC mismatch leaves the archive at the member's end, and the next member is
            // read on from there, judged by its own CRC. Anywhere else libunarr stopped, the
            // next request starts over.
            if (!whole) current = -1;
            if (!Send(errno == ENOMEM ? kMemory : kFailed, nullptr, 0)) break;
            continue;
        }
        // More than the member holds.
        if (test == "overrun" && !Send(kData, buffer.data(), 1)) return 0;
        if (!Send(kDone, nullptr, 0)) break;
    }
    ar_close_archive(ar);
    ar_close(stream);
    return 0;
}
