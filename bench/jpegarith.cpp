// Arithmetic-coded JPEG pages: TPageBMP against djpeg on the same file at the same scale,
// sequential and progressive, blank and busy, and a few hundred bytes whose missing data
// decode busy over a large page. Processor time (user and system) of each decode, which
// other load on the machine changes least, taken alternately; the ratio's spread is over
// the rounds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <sys/resource.h>
#include <time.h>

#include "BenchSupport.h"
#include "pages/PageBMP.h"
#include "platform/Streams.h"

using namespace vellicor;

namespace {

using namespace bench;

// Owns a libjpeg compressor that writes into a buffer it allocates, set for arithmetic coding at
// quality 90. The destructor releases both the compressor and the buffer, so Bytes must be taken
// before the Writer goes out of scope, after jpeg_finish_compress has filled the buffer.
struct Writer {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Storage for a custom scan script: the compressor's scan_info points into it, so it has to
    // live as long as the compressor.
    std::vector<jpeg_scan_info> scans;
    Writer(int w, int h, int components) {
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = JDIMENSION(w);
        c.image_height = JDIMENSION(h);
        c.input_components = components;
        // In_color_space is set before jpeg_set_defaults because the defaults it picks depend on
        // it.
        c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 90, TRUE);
        // Set after jpeg_set_defaults, which would otherwise put Huffman coding back.
        c.arith_code = TRUE;
        // Every component is sampled 1x1, which replaces the default chroma subsampling with
        // 4:4:4.
        for (int k = 0; k < c.num_components; ++k) c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
    }
    ~Writer() {
        jpeg_destroy_compress(&c);
        std::free(out);
    }
    std::string Bytes() const { return std::string(reinterpret_cast<const char*>(out), size); }
};

// A page of these pixels: rows of w x components samples.
std::string PixelPage(int w, int h, int components, bool progressive, const std::function<void(int y, std::vector<uint8_t>& row)>& fill) {
    Writer wr(w, h, components);
    // Must come after the defaults set in the constructor and before jpeg_start_compress.
    if (progressive) jpeg_simple_progression(&wr.c);
    jpeg_start_compress(&wr.c, TRUE);
    std::vector<uint8_t> row(size_t(w) * size_t(components));
    // Each jpeg_write_scanlines call advances next_scanline by one, so fill is given each row
    // index once, from 0 to h-1. The same row buffer is reused for every row.
    while (wr.c.next_scanline < wr.c.image_height) {
        fill(int(wr.c.next_scanline), row);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&wr.c, &r, 1);
    }
    jpeg_finish_compress(&wr.c);
    return wr.Bytes();
}

// A page of these coefficients (each block in natural order), in the scans given (none:
// sequential; one of -1: libjpeg's progression).
std::string CoefficientPage(int w, int h, int components, const std::vector<jpeg_scan_info>& scans, bool progressive,
                            const std::function<void(int bx, int by, JCOEF* block)>& fill) {
    Writer wr(w, h, components);
    // An explicit scan list takes precedence over the progressive flag. It is copied into the
    // Writer so that scan_info stays valid until compression finishes.
    if (!scans.empty()) {
        wr.scans = scans;
        wr.c.scan_info = wr.scans.data();
        wr.c.num_scans = int(wr.scans.size());
    } else if (progressive) {
        jpeg_simple_progression(&wr.c);
    }
    // Block counts are rounded up: 13376 gives 1672 blocks, 64 gives 8 and 8 gives 1.
    const int bw = (w + 7) / 8, bh = (h + 7) / 8;
    std::vector<jvirt_barray_ptr> arrays;
    for (int k = 0; k < components; ++k)
        arrays.push_back(wr.c.mem->request_virt_barray(reinterpret_cast<j_common_ptr>(&wr.c), JPOOL_IMAGE, TRUE, JDIMENSION(bw), JDIMENSION(bh), 1));
    // This call realizes the arrays, so they can only be accessed after it. The coefficients
    // themselves are encoded in jpeg_finish_compress, which is why filling them here is in time.
    jpeg_write_coefficients(&wr.c, arrays.data());
    for (int k = 0; k < components; ++k)
        for (int by = 0; by < bh; ++by) {
            JBLOCKARRAY row = wr.c.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&wr.c), arrays[k], JDIMENSION(by), 1, TRUE);
            for (int bx = 0; bx < bw; ++bx) fill(bx, by, row[0][bx]);
        }
    jpeg_finish_compress(&wr.c);
    return wr.Bytes();
}

// Finds the first arithmetic SOF marker (FF C9 sequential or FF CA progressive) and overwrites its
// height and width, stored big-endian at marker+5 and marker+7. The search starts at 2 to skip
// SOI. The scan data are not touched, so they still cover only the original size. If no such
// marker is found, the bytes are left unchanged.
void SetFrameSize(std::string& jpeg, int w, int h) {
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (uint8_t(jpeg[i]) == 0xFF && (uint8_t(jpeg[i + 1]) == 0xC9 || uint8_t(jpeg[i + 1]) == 0xCA)) {
            jpeg[i + 5] = char(h >> 8), jpeg[i + 6] = char(h), jpeg[i + 7] = char(w >> 8), jpeg[i + 8] = char(w);
            return;
        }
}

// Processor time of the calling thread only, in ms.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// RUSAGE_CHILDREN counts only children that have ended and been waited for. Because std::system
// waits, the difference taken across one call is that command's user plus system time, including
// the shell it runs in.
double ChildrenCpuMs() {  // of the child processes waited for so far
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    // For example, 1 s and 250000 µs in total give 1250 ms.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Each side's processor time over the rounds, alternately, after a warm-up of each.
std::pair<Timing, Timing> InterleavedCpu(int rounds, const std::function<void()>& ours, const std::function<void()>& process) {
    const auto timedOurs = [&] {
        const double s = ThreadCpuMs();
        ours();
        return ThreadCpuMs() - s;
    };
    const auto timedProcess = [&] {
        const double s = ChildrenCpuMs();
        process();
        return ChildrenCpuMs() - s;
    };
    // One untimed warm-up run of each side, which fills caches and loads code before the timed
    // rounds.
    timedOurs();
    timedProcess();
    Timing a, b;
    // Our side always runs first in each round, then the process, so both sides see the same
    // alternation.
    for (int i = 0; i < rounds; ++i) {
        a.rounds.push_back(timedOurs());
        b.rounds.push_back(timedProcess());
    }
    for (Timing* t : {&a, &b}) {
        std::vector<double> sorted = t->rounds;
        std::sort(sorted.begin(), sorted.end());
        // Rounds is at least 1, so sorted is never empty. Index size/2 is the upper median: with 4
        // rounds it is sorted[2].
        t->median = sorted[sorted.size() / 2];
        t->best = sorted[0];
    }
    return {a, b};
}

// Returns the smallest power of two, up to 8, at which both rounded-up dimensions fall below 3000.
// For 13376 this is 8 (giving 1672), for 8000 it is 4 (giving 2000), and for 8192 it is 4. The
// result stops at 8 even if the page is still larger.
int ScaleFor(int w, int h) {
    int d = 1;
    while (d < 8 && ((w + d - 1) / d >= 3000 || (h + d - 1) / d >= 3000)) d *= 2;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument gives the number of rounds; anything below 1, including text, which atoi
    // reads as 0, becomes 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bool haveDjpeg = std::system("djpeg -version >/dev/null 2>&1") == 0;
    // Only the DC coefficient is set, so every block decodes flat.
    const auto blank = [](int, int, JCOEF* b) {
        std::fill(b, b + DCTSIZE2, JCOEF(0));
        b[0] = 100;
    };
    const auto photo = [](int w, int components) {
        return [w, components](int y, std::vector<uint8_t>& row) {
            // Each row seeds its own generator from its index, so every row comes out the same on
            // each call. seed>>27 lies in 0..31, which makes the grain fall in -16..15 around a
            // diagonal ramp.
            uint32_t seed = uint32_t(y) * 2654435761u;
            for (int x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int grain = int(seed >> 27) - 16;
                for (int k = 0; k < components; ++k)
                    row[size_t(x) * size_t(components) + size_t(k)] = uint8_t(std::clamp((x / 24 + y / 40) % 200 + 20 + 10 * k + grain, 0, 255));
            }
        };
    };
    // A DC scan and 30 AC first scans over 64 x 64 busy blocks, the frame then claiming
    // 8192 x 8192: the adaptive states make the missing data decode busy to the end.
    std::vector<jpeg_scan_info> firstScans{{1, {0, 0, 0, 0}, 0, 0, 0, 0}};
    // Entries give one component (0), then Ss, Se, Ah, Al. The bands run 1-2, 3-4, ... 57-58, and
    // the last is 59-63, so the 30 AC scans together cover 1-63.
    for (int i = 0; i < 30; ++i) firstScans.push_back({1, {0, 0, 0, 0}, 1 + 2 * i, i == 29 ? 63 : 2 + 2 * i, 0, 0});
    std::string zeros = CoefficientPage(64, 64, 1, firstScans, true, [](int bx, int by, JCOEF* b) {
        b[0] = JCOEF((bx + by) % 2 ? 60 : -60);
        for (int i = 1; i < DCTSIZE2; ++i) b[i] = 1;
    });
    // The size is changed only after encoding, so the file holds data for 64x64 while its header
    // claims 8192x8192.
    SetFrameSize(zeros, 8192, 8192);
    struct Page {
        std::string name;
        int w, h;
        std::string bytes;
    } pages[] = {
        {"blank 4:4:4 13376x13376, sequential", 13376, 13376, CoefficientPage(13376, 13376, 3, {}, false, blank)},
        {"blank 4:4:4 13376x13376, progressive", 13376, 13376, CoefficientPage(13376, 13376, 3, {}, true, blank)},
        {"photo-like 4:4:4 8000x8000, sequential", 8000, 8000, PixelPage(8000, 8000, 3, false, photo(8000, 3))},
        {"photo-like 4:4:4 8000x8000, progressive", 8000, 8000, PixelPage(8000, 8000, 3, true, photo(8000, 3))},
        {"grey 8192x8192 busy from missing data (" + std::to_string(zeros.size()) + " bytes, 31 scans)", 8192, 8192, zeros},
    };
    // djpeg's start-up, on a page of one block, is taken off its times.
    double startMs = 0;
    if (haveDjpeg) {
        const std::string tiny = TempPath("tiny.jpg");
        const std::string one = CoefficientPage(8, 8, 1, {}, false, blank);
        if (FILE* f = std::fopen(tiny.c_str(), "wb")) {
            std::fwrite(one.data(), 1, one.size(), f);
            std::fclose(f);
        }
        const std::string command = "djpeg -bmp -outfile /dev/null '" + tiny + "' 2>/dev/null";
        // The empty lambda on our side means only djpeg's median over 9 runs on the one-block page
        // counts.
        startMs = InterleavedCpu(9, [] {}, [&] { (void)!std::system(command.c_str()); }).second.median;
        std::remove(tiny.c_str());
    }
    std::printf("Arithmetic-coded JPEG pages, ms of processor time per page: TPageBMP from memory and djpeg (a\n"
                "process writing BMP to /dev/null, its start-up of %.1f ms taken off) on the same file at the\n"
                "same scale, alternately over %d rounds\n",
                startMs, rounds);
    std::printf("%-62s %10s %6s %9s %9s %7s %13s\n", "page", "bytes", "scale", "TPageBMP", "djpeg", "ratio", "spread");
    for (const Page& p : pages) {
        const std::string path = TempPath("arith.jpg");
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(p.bytes.data(), 1, p.bytes.size(), f);
            std::fclose(f);
        }
        const int denom = ScaleFor(p.w, p.h);
        TByteViewStream stream(p.bytes.data(), int64_t(p.bytes.size()));
        bool shown = false;
        const std::string djpeg = "djpeg -scale 1/" + std::to_string(denom) + " -bmp -outfile /dev/null '" + path + "' 2>/dev/null";
        auto [ours, theirs] = InterleavedCpu(
            rounds,
            [&] {
                // A fresh page for each round, so no round reuses the previous decode.
                TPageBMP page("p.jpg");
                page.LoadFromStream(&stream);
                // Holds the outcome of the last round only; a failure there prints "(refused)".
                shown = !page.LoadError;
            },
            [&] {
                if (haveDjpeg) (void)!std::system(djpeg.c_str());
            });
        std::remove(path.c_str());
        // The start-up time is subtracted from every round and from the median, never going below
        // zero. Best is left as it is.
        for (double& t : theirs.rounds) t = std::max(0.0, t - startMs);
        theirs.median = std::max(0.0, theirs.median - startMs);
        const Spread r = RatioSpread(ours, theirs);
        std::printf("%-62s %10zu %4s1/%d %9.1f %9.1f %6.2fx %6.2f-%.2fx%s\n", p.name.c_str(), p.bytes.size(), "", denom, ours.median,
                    haveDjpeg ? theirs.median : 0.0, haveDjpeg ? ours.median / theirs.median : 0.0, r.min, r.max, shown ? "" : "  (refused)");
        // A peer row is recorded only when djpeg actually ran.
        if (haveDjpeg) PeerRow("arithmetic JPEG page decode, " + p.name + ", 1/" + std::to_string(denom), ours.median,
                               "djpeg " + PackageVersion("libjpeg-turbo-progs") + " (process, BMP to /dev/null, start-up off), processor time", theirs.median);
    }
    return 0;
}
