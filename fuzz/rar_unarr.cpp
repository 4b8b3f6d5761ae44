// Old rar archives through the rar library's second reader: the library's side of the
// process boundary with the real helper program behind it. The input's main header is
// marked solid (and not a volume), so every RAR 1.5-4 input goes to the helper.
#include <cstring>
#include <string>
#include <vector>

#include "RarFuzzSetup.h"

namespace {

const unsigned char kSig4[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

struct Setup : fuzz::RarFuzzSetup {
    // A helper that stops answering is killed well within the fuzzer's timeout.
    Setup() : RarFuzzSetup("unarr") { ::setenv("VELLICOR_UNARR_WAIT_MS", "2000", 1); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    if (size < 13 || std::memcmp(data, kSig4, sizeof kSig4) != 0) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes[9] == 0x73) bytes[10] = static_cast<uint8_t>((bytes[10] | 0x08) & ~0x81);  // solid, no volume, plain headers
    if (!s.Write(bytes.data(), bytes.size())) return 0;
    vellicor::TUnRar rar(nullptr);
    rar.SetFileName(s.file);
    std::vector<std::string> names(rar.FileNames().begin(), rar.FileNames().end());
    // In order, then the last one again: reading forward and starting over.
    for (const std::string& name : names)
        if (vellicor::TMemoryStream* stream = rar.Extract(name)) (void)stream->Size();
    if (names.size() > 1) (void)rar.Extract(names.front());
    return 0;
}
