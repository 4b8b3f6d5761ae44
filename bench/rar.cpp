// Reads every member of rar archives through the rar reader (list, then each member into
// memory, as the page loader does), against libarchive's own read loop in this process
// (next header, the member's data into memory), runs interleaved: a stored cbr of 200 pages
// written here, and the largest compressed archive of the shared test data. Then a book of
// 200 JPEG pages read forward through the work queue with thumbnails made in the background,
// stored solid (read by the old-rar helper) against the same book not solid.
// Usage: bench_rar [pages] [kilobytes per page]
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RarWriter.h"
#include "archives/Unrarif.h"
#include "pages/ProcessFiles.h"
#include "pages/Utilsunit.h"
#include "platform/Registry.h"
#include "settings/Configuration.h"

#include "BenchSupport.h"

using namespace vellicor;

namespace {

// Our side: list, then extract each listed member; returns the bytes delivered.
int64_t ListAndExtract(const std::string& path) {
    TUnRar rar(nullptr);
    rar.SetFileName(path);
    int64_t total = 0;
    for (const std::string& name : rar.FileNames())
        if (TMemoryStream* s = rar.Extract(name)) total += s->Size();
    return total;
}

// The peer: libarchive's read loop, each member's data read into one buffer.
int64_t LibarchiveReadAll(const std::string& path) {
    struct archive* a = archive_read_new();
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    int64_t total = -1;
    if (archive_read_open_filename(a, path.c_str(), 256 * 1024) == ARCHIVE_OK) {
        total = 0;
        std::vector<char> buffer;
        struct archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            if (archive_entry_filetype(e) != AE_IFREG) continue;
            buffer.resize(static_cast<size_t>(archive_entry_size(e)));
            la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
            if (n < 0) break;
            total += n;
        }
    }
    archive_read_free(a);
    return total;
}

void Compare(const std::string& what, const std::string& path, int runs) {
    int64_t ours = 0, theirs = 0;
    auto [t1, t2] = bench::Interleaved(runs, [&] { ours = ListAndExtract(path); }, [&] { theirs = LibarchiveReadAll(path); });
    std::printf("%-44s %9.1f KB  ours %8.2f ms (best %.2f)  libarchive %8.2f ms (best %.2f)\n", what.c_str(),
                static_cast<double>(ours) / 1024.0, t1.median, t1.best, t2.median, t2.best);
    if (ours != theirs) std::printf("  bytes differ: ours %lld, libarchive %lld\n", static_cast<long long>(ours),
                                    static_cast<long long>(theirs));
    bench::PeerRow(what, t1.median, "libarchive " + bench::PackageVersion("libarchive13") + " read loop", t2.median);
}

// The old-rar helper's work, counted through its trace: members unpacked, and walks from
// the first member.
struct HelperWork {
    int unpacks = 0, starts = 0;
};
HelperWork CountTrace(const std::string& trace) {
    HelperWork w;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        w.unpacks += line.rfind("unpack ", 0) == 0;
        w.starts += line == "seek 0";
    }
    return w;
}

// The book opened with the default settings (thumbnails made in the background) and its
// first page shown, then 40 turns forward with three jobs of the queue between two turns,
// then the queue run until the thumbnails are all made.
void ReadForwardWithThumbnails(const std::string& book) {
    TConfigureForm config;
    TBufferedPage::ClearList();
    TBufferedPage::SetPageLimit(1 + config.PageBufferSize);
    std::optional<TProcessFilesForm> queue(std::in_place, config);
    queue->OnFilesReady = [](TProcessFilesForm& q) { q.Get(0, -1, 1); };
    bool shown = false;
    queue->OnPageReady = [&](TProcessFilesForm&, const TBufferedPagePtr&, bool&) { shown = true; };
    TStringList files;
    files.Add(book);
    queue->LoadFiles(files, 0);
    while (!shown && queue->Idle()) {
    }
    for (int page = 1; page <= 40; ++page) {
        for (int j = 0; j < 3 && queue->Idle(); ++j) {
        }
        queue->Get(page, -1, 1);
    }
    while (queue->Idle()) {
    }
    if (!queue->ThumbsComplete || queue->ThumbList->Count() != queue->GetFiles())
        std::printf("  thumbnails not all made: %d of %d\n", queue->ThumbList->Count(), queue->GetFiles());
    queue.reset();
    TBufferedPage::ClearList();
}

void CompareSolidReading(const std::filesystem::path& dir, int pages) {
    std::vector<test::RarMember> solid, plain;
    // Grey-toned scans of 1200x1800 with grain, ten of them taken in turn.
    std::vector<std::string> scans;
    for (uint32_t seed = 1; seed <= 10; ++seed) scans.push_back(bench::MakeTintedPage(1200, 1800, 230, 230, 230, seed));
    for (int i = 0; i < pages; ++i) {
        const std::string& page = scans[static_cast<size_t>(i) % scans.size()];
        char name[64];
        std::snprintf(name, sizeof name, "book/page%03d.jpg", i + 1);
        plain.push_back({name, page});
        solid.push_back({name, page, false, i > 0 ? 0x10u : 0u});
    }
    const std::string solidBook = test::WriteStoredRar((dir / "solid").string(), solid, 0, true, (dir / "solid.cbr").string())[0];
    const std::string plainBook = test::WriteStoredRar((dir / "plain").string(), plain, 0, true, (dir / "plain.cbr").string())[0];
    const std::string trace = (dir / "trace").string();
    ::setenv("VELLICOR_UNARR_TRACE", trace.c_str(), 1);
    auto [t1, t2] = bench::Interleaved(3, [&] { ReadForwardWithThumbnails(solidBook); }, [&] { ReadForwardWithThumbnails(plainBook); },
                                       [&] { std::filesystem::remove(trace); });
    // The trace holds the last run's work (each run starts it afresh); the plain book's
    // runs leave it empty, as the helper never reads that book.
    std::filesystem::remove(trace);
    ReadForwardWithThumbnails(solidBook);
    const HelperWork w = CountTrace(trace);
    ::unsetenv("VELLICOR_UNARR_TRACE");
    std::printf("solid book (%.1f MB) read forward with thumbnails: %d member unpacks (of %d members), %d walks from the first\n",
                static_cast<double>(std::filesystem::file_size(solidBook)) / 1e6, w.unpacks, pages, w.starts);
    const bench::Spread r = bench::RatioSpread(t1, t2);
    std::printf("%-44s solid %8.1f ms (best %.1f)  not solid %8.1f ms (best %.1f)  ratio %.2f-%.2f\n", "read forward with thumbnails",
                t1.median, t1.best, t2.median, t2.best, r.min, r.max);
    bench::OwnRow("stored solid cbr of " + std::to_string(pages) +
                      " JPEG pages, 40 turns forward with thumbnails made, to the last thumbnail",
                  t1.median, "the same book not solid", t2.median);
}

}  // namespace

int main(int argc, char** argv) {
    int pages = argc > 1 ? std::atoi(argv[1]) : 200;
    int kb = argc > 2 ? std::atoi(argv[2]) : 400;
    TUnRar::UseLibrary(VELLICOR_MODULE_DIR "/libunrar.so");
    auto dir = std::filesystem::temp_directory_path() / ("vellicor-bench-rar-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<test::RarMember> members;
    std::mt19937 rng(1);
    for (int i = 0; i < pages; ++i) {
        std::string page(static_cast<size_t>(kb) * 1024 + rng() % 4096, '\0');
        for (auto& c : page) c = static_cast<char>(rng());
        char name[64];
        std::snprintf(name, sizeof name, "book/page%03d.jpg", i + 1);
        members.push_back({name, page});
    }
    std::string cbr = test::WriteStoredRar((dir / "book").string(), members, 0, true, (dir / "book.cbr").string())[0];

    Compare("stored cbr of " + std::to_string(pages) + " pages, every member", cbr, 15);
    std::string peer = VELLICOR_SOURCE_DIR "/../shared/testdata/peer/libarchive/rar_binary_data.rar";
    if (std::filesystem::exists(peer)) Compare("compressed rar (rar_binary_data), every member", peer, 15);

    // The work queue's settings are read from a folder of their own.
    ::setenv("VELLICOR_CONFIG_DIR", (dir / "config").string().c_str(), 1);
    std::filesystem::create_directories(dir / "config");
    ResetRegistryStore();
    SetMainClientSize(1920, 1080);
    CompareSolidReading(dir, pages);
    std::filesystem::remove_all(dir);
    return 0;
}
