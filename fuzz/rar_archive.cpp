// Lists a rar archive given as bytes and extracts every member through the rar reader and
// the rar library.
#include <string>
#include <vector>

#include "RarFuzzSetup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::RarFuzzSetup s("rar");
    if (!s.Write(data, size)) return 0;
    vellicor::TUnRar rar(nullptr);
    rar.SetFileName(s.file);
    std::vector<std::string> names(rar.FileNames().begin(), rar.FileNames().end());
    for (const std::string& name : names)
        if (vellicor::TMemoryStream* stream = rar.Extract(name)) (void)stream->Size();
    return 0;
}
