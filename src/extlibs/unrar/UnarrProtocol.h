#pragma once
// Frames between the rar library and its second reader (UnarrChild.cpp): a type byte, a
// 32-bit little-endian payload length, the payload. The library believes no length it is
// sent before checking it against the limits here.
#include <cstddef>
#include <cstdint>

namespace unarrproto {

enum : uint8_t {
    // child -> library
    kEntry = 'E',   // u64 offset, u64 unpacked size, name (UTF-8)
    kEnd = 'L',     // u8 opened, u8 reached the archive's end
    kData = 'D',    // a piece of the member asked for
    kDone = 'K',    // the member is whole
    kFailed = 'F',  // libunarr could not unpack it
    kMemory = 'M',  // ... for want of memory within the child's limit
    kProgress = 'P',  // a member passed over on the way has been unpacked: still working
    // library -> child
    kExtract = 'X',  // u32 index in the list sent
};

constexpr size_t kHeadSize = 5;
constexpr uint32_t kMaxName = 4096;
constexpr uint32_t kMaxData = 64 * 1024;

// The child's limits: room for the RAR 4 PPMd model (256 MB at most) and its window, or for
// the filter data a RAR 3 archive may ask for (a gigabyte), and time for a long solid book
// read through once.
constexpr uint64_t kChildMemory = uint64_t(1280) << 20;
constexpr unsigned kChildCpuSeconds = 300;

inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t GetU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline void PutHead(uint8_t* head, uint8_t type, uint32_t size) {
    head[0] = type;
    PutU32(head + 1, size);
}
inline void GetHead(const uint8_t* head, uint8_t& type, uint32_t& size) {
    type = head[0];
    size = GetU32(head + 1);
}

}  // namespace unarrproto
