// A solid old rar book read forward through the work queue while its thumbnails are made in
// the background, counted through the rar helper's trace: the members it unpacks and the
// times it starts at the first member.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "EngineTestSupport.h"
#include "archives/RarWriter.h"
#include "archives/Unrarif.h"
#include "pages/ProcessFiles.h"
#include "pages/Utilsunit.h"
#include "settings/Configuration.h"
#include "support/FakeUi.h"
#include "support/ScopedConfigDir.h"
#include "support/TempDir.h"

namespace vellicor {
namespace {

namespace fs = std::filesystem;

std::string Library() { return VELLICOR_MODULE_DIR "/libunrar.so"; }
bool HaveSecondReader() { return fs::exists(Library()) && fs::exists(VELLICOR_MODULE_DIR "/unrar-unarr"); }

struct Work {
    int unpacks = 0;  // members unpacked
    int starts = 0;   // walks from the first member
};

Work Count(const std::string& trace) {
    Work w;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("unpack ", 0) == 0) ++w.unpacks;
        if (line == "seek 0") ++w.starts;
    }
    return w;
}

class SolidBookTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveSecondReader()) GTEST_SKIP() << "the rar library or its helper was not built";
        TBufferedPage::ClearList();
        SetMainClientSize(1024, 768);
        TUnRar::UseLibrary(Library());
        ::setenv("VELLICOR_UNARR_TRACE", trace_.c_str(), 1);
    }
    void TearDown() override {
        queue_.reset();
        TBufferedPage::ClearList();
        TUnRar::UseLibrary(TUnRar::kLibraryName);
        ::unsetenv("VELLICOR_UNARR_TRACE");
    }

    // A book of stored JPEG pages, solid or not.
    std::string WriteBook(int pages, bool solid) {
        const std::string page = test::MakeJpeg(48, 72);
        std::vector<test::RarMember> members;
        for (int i = 1; i <= pages; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "page%03d.jpg", i);
            members.push_back({name, page, false, solid && i > 1 ? 0x10u : 0u});
        }
        const std::string base = files_.File(solid ? "solid" : "plain");
        return test::WriteStoredRar(base, members, 0, true, base + ".cbr")[0];
    }

    // Opens the book with the default settings (thumbnails made in the background), shows
    // its first page and turns `turns` pages forward, the queue running `jobs` jobs between
    // two turns (-1: all it has); then lets it finish. The work the helpers did.
    Work ReadForward(const std::string& book, int turns, int jobs) {
        fs::remove(trace_);
        queue_.reset();
        TBufferedPage::ClearList();
        config_.emplace();
        EXPECT_TRUE(config_->GenerateThumbsInBackground);
        TBufferedPage::SetPageLimit(1 + config_->PageBufferSize);
        queue_.emplace(*config_);
        std::vector<int> shown;
        queue_->OnPageReady = [&](TProcessFilesForm&, const TBufferedPagePtr& page, bool&) { shown.push_back(page->PageNo); };
        const int gen = 1;
        queue_->OnFilesReady = [&](TProcessFilesForm& q) { q.Get(0, -1, gen); };
        queue_->LoadFiles(test::ListOf({book}), 0);
        // The reader turns once the first page is on the screen.
        while (shown.empty() && queue_->Idle()) {
        }
        for (int page = 1; page <= turns; ++page) {
            for (int j = 0; jobs < 0 || j < jobs; ++j)
                if (!queue_->Idle()) break;
            queue_->Get(page, -1, gen);
        }
        for (int steps = 0; queue_->Idle(); ++steps)
            if (steps > 10000) {
                ADD_FAILURE() << "the queue did not settle";
                break;
            }
        EXPECT_TRUE(queue_->ThumbsComplete);
        EXPECT_EQ(queue_->ThumbList->Count(), queue_->GetFiles());
        EXPECT_NE(std::find(shown.begin(), shown.end(), turns), shown.end()) << "the last page asked for was not shown";
        queue_.reset();  // the helpers end with the archive
        return Count(trace_);
    }

    test::ScopedConfigDir configDir_;
    test::FakeUi ui_;
    test::TempDir files_;
    const std::string trace_ = files_.File("trace");
    std::optional<TConfigureForm> config_;
    std::optional<TProcessFilesForm> queue_;
};

// 200 pages, 40 turns forward, at several paces: the pages read and the thumbnails each go
// on from where they stand, so a member is unpacked about once for each, and the walk from
// the first member happens once for each. (With no job at all between turns the pages asked
// for pile up and are made newest first, backwards through the book: that is the queue's
// order, with thumbnails or without.)
TEST_F(SolidBookTest, ReadingForwardWithThumbnailsUnpacksEachMemberAboutOnce) {
    const std::string book = WriteBook(200, true);
    for (int jobs : {1, 2, 3, 8, -1}) {
        SCOPED_TRACE("jobs between turns: " + std::to_string(jobs));
        const Work w = ReadForward(book, 40, jobs);
        EXPECT_LE(w.unpacks, 2 * 200);
        EXPECT_GE(w.unpacks, 200);
        EXPECT_LE(w.starts, 2);
        for (const test::ShownMessage& m : ui_.shown) ADD_FAILURE() << m.text;
    }
    // Not solid, the helper is never asked: libarchive reads the book.
    EXPECT_EQ(ReadForward(WriteBook(200, false), 40, 3).unpacks, 0);
}

}  // namespace
}  // namespace vellicor
