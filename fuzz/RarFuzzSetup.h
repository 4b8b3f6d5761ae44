#pragma once
// What the rar fuzz targets share: quiet message boxes, the rar library built beside the fuzz
// programs' folder, and a scratch file each input is written to before the reader opens it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "QuietUi.h"
#include "archives/Unrarif.h"
#include "platform/DynLib.h"
#include "platform/UiServices.h"

namespace fuzz {

struct RarFuzzSetup {
    QuietUi ui;
    std::string dir, file;
    explicit RarFuzzSetup(const char* tag) {
        vellicor::SetUiServices(&ui);
        vellicor::TUnRar::UseLibrary(vellicor::ExecutableDir() + "/../libunrar.so");
        std::string tmpl = std::string("/tmp/vellicor-fuzz-") + tag + "-XXXXXX";
        if (::mkdtemp(tmpl.data())) dir = tmpl;
        // No digits before the extension, so no other file is ever taken for the next volume.
        file = dir + "/book.rar";
    }
    ~RarFuzzSetup() {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }
    // Writes the input where the reader will open it; false when it cannot.
    bool Write(const void* data, size_t size) const {
        if (dir.empty()) return false;
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) return false;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        return true;
    }
};

}  // namespace fuzz
