// The rar reader: against bsdtar on archives written by other programs and on stored
// archives written here (volume sets, damaged members), and against the recording fake
// library for the parts our library never exercises (passwords, error codes).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "ArchiveTestSupport.h"
#include "Crc32.h"
#include "RarVolume.h"
#include "RarWriter.h"
#include "archives/MemberMessages.h"
#include "archives/UnArchive.h"
#include "archives/UnRarApi.h"
#include "archives/Unrarif.h"
#include "rarfake/FakeUnRar.h"
#include "support/FakeUi.h"

namespace vellicor::test {
namespace {

namespace fs = std::filesystem;

int g_owner;

std::string PeerDir() { return VELLICOR_SOURCE_DIR "/../shared/testdata/peer/"; }
std::string RealLibrary() { return ModuleDir() + "/libunrar.so"; }
std::string FakeLibrary() { return VELLICOR_TEST_BINARY_DIR "/rarfake/libunrar.so"; }

std::vector<std::string> Names(const TStringList& l) { return std::vector<std::string>(l.begin(), l.end()); }
bool Shown(const FakeUi& ui, const std::string& text) {
    return std::any_of(ui.shown.begin(), ui.shown.end(), [&](const ShownMessage& m) { return m.text == text; });
}
std::string Run(const std::string& cmd, int& rc) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        rc = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Answers "Insert disk" boxes by putting the volume back, or by cancelling.
class VolumeUi : public FakeUi {
public:
    int MessageBox(const std::string& caption, const std::string& text, int buttons, TMsgKind kind) override {
        int r = FakeUi::MessageBox(caption, text, buttons, kind);
        if (text == "Insert disk" && cancelDisks) return mrCancel;
        if (text == "Insert disk" && !restore.empty()) {
            fs::rename(restore + ".away", restore);
            restore.clear();
        }
        return r;
    }
    std::string restore;
    bool cancelDisks = false;
};

// Messages other than requests for a volume.
size_t Errors(const FakeUi& ui) {
    return static_cast<size_t>(std::count_if(ui.shown.begin(), ui.shown.end(), [](const ShownMessage& m) { return m.text != "Insert disk"; }));
}

class RarReal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(RealLibrary())) GTEST_SKIP() << "the rar library was not built (libarchive missing)";
        TUnRar::UseLibrary(RealLibrary());
    }
    void TearDown() override { TUnRar::UseLibrary(TUnRar::kLibraryName); }
    VolumeUi ui;
    TempDir dir;
};

// ---- archives of other programs, against bsdtar ----

struct OracleEntry {
    std::string path;
    char type;  // as bsdtar -tv shows it: '-' file, 'd' folder, 'l' link
    int64_t size;
};

// One archive as bsdtar reads it: a volume set is handed over joined into one file.
class Oracle {
public:
    explicit Oracle(const std::string& file) : file_(file) {
        int rc1 = 1, rc2;
        std::string env = "LC_ALL=C.UTF-8 timeout 5 bsdtar ";
        std::istringstream lines(Run(env + "-tvf " + Quote(file) + " 2>/dev/null", rc2));
        std::istringstream names(rc2 == 0 ? Run(env + "-tf " + Quote(file) + " 2>/dev/null", rc1) : "");
        listed_ = rc1 == 0 && rc2 == 0;
        std::string name, line;
        while (std::getline(names, name) && std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string mode, links, owner, group;
            int64_t size = 0;
            fields >> mode >> links >> owner >> group >> size;
            entries_.push_back({name, line.empty() ? '?' : line[0], size});
        }
    }
    bool Listed() const { return listed_; }
    // Names with their folders of everything but folders, and the first member with each.
    std::map<std::string, OracleEntry> Members() const {
        std::map<std::string, OracleEntry> out;
        for (const OracleEntry& e : entries_)
            if (e.type != 'd') out.emplace(e.path, e);
        return out;
    }
    // The member's bytes, or nullopt when bsdtar fails on it.
    std::optional<std::string> Extract(const std::string& path) const {
        int rc;
        std::string data = Run("LC_ALL=C.UTF-8 timeout 5 bsdtar -xOf " + Quote(file_) + " " + Quote(path) + " 2>/dev/null", rc);
        timedOut_ = rc == 124;
        if (rc != 0) return std::nullopt;
        return data;
    }
    // bsdtar hangs on a few hostile members: no verdict on those.
    bool TimedOut() const { return timedOut_; }

private:
    std::string file_;
    bool listed_ = false;
    mutable bool timedOut_ = false;
    std::vector<OracleEntry> entries_;
};

// The header walk of the library, as the oracle of what an archive holds.
rarvol::VolumeScan ScanOf(const std::string& path) {
    rarvol::VolumeScan scan;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return scan;
    struct stat st {};
    if (::fstat(fd, &st) == 0) scan = rarvol::ScanVolumeParts(fd, st.st_size, true);
    ::close(fd);
    return scan;
}

// The member of that name read whole, with the size and CRC its header states.
bool StatedCrcHolds(const std::string& path, const std::string& name, TMemoryStream& s) {
    for (const rarvol::Part& p : ScanOf(path).parts)
        if (p.entry.name == name && p.entry.hasCrc && p.entry.unpSize == static_cast<uint64_t>(s.Size()))
            return rarcrc::Crc32(0, s.Bytes().data(), s.Bytes().size()) == p.entry.crc;
    return false;
}

// Every archive of the peer sets: single files, and each volume set as its first volume
// with the set joined for bsdtar.
struct Unit {
    std::string first;
    std::vector<std::string> volumes;
};
std::vector<Unit> PeerUnits() {
    std::vector<Unit> units;
    std::map<std::string, Unit> sets;
    for (const char* sub : {"libarchive", "patool", "unrar-js"}) {
        if (!fs::exists(PeerDir() + sub)) continue;
        for (const auto& e : fs::directory_iterator(PeerDir() + sub)) {
            std::string p = e.path().string(), n = e.path().filename().string();
            if (n.find("rar") == std::string::npos || (e.path().extension() != ".rar" && e.path().extension() != ".exe"))
                continue;
            size_t part = n.find(".part");
            if (part == std::string::npos) {
                units.push_back({p, {p}});
                continue;
            }
            sets[p.substr(0, p.size() - n.size() + part)].volumes.push_back(p);
        }
    }
    for (auto& [base, set] : sets) {
        std::sort(set.volumes.begin(), set.volumes.end());
        set.first = set.volumes.front();
        units.push_back(set);
    }
    std::sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.first < b.first; });
    return units;
}

// Members larger than this are left out of the sweep to keep it short.
constexpr int64_t kSweepMemberLimit = 64 << 20;
// bsdtar spends a quarter of a minute and a gigabyte on this one's filter program; we refuse it.
const char* const kSlowArchive = "rar_unbound_staticdata.rar";
// bsdtar takes this one for a zip archive (it holds one), so it is no oracle for it.
const char* const kZipInRar = "rar5_zip_in_rar.rar";

TEST_F(RarReal, EveryMemberOfThePeerArchivesEqualsBsdtarAndFailuresAreReported) {
    if (!HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar missing";
    std::vector<Unit> units = PeerUnits();
    if (units.empty()) GTEST_SKIP() << "peer archives missing";
    int compared = 0, refused = 0;
    for (const Unit& u : units) {
        SCOPED_TRACE(u.first);
        std::string joined = u.first;
        if (u.volumes.size() > 1) {
            std::string all;
            for (const auto& v : u.volumes) all += ReadFileBytes(v);
            joined = dir.Write("joined.rar", all);
        }
        Oracle oracle(joined);
        bool encrypted = u.first.find("encrypt") != std::string::npos;
        TUnRar rar(&g_owner);
        ui.shown.clear();
        ui.cancelDisks = true;
        rar.SetFileName(u.first);
        ASSERT_LE(Errors(ui), 1u) << "one message at most for a list";
        // A volume asked for and cancelled keeps the members wholly before it, and says so.
        const bool cancelled = Shown(ui, "Insert disk");
        const bool volumeMissing = cancelled && Errors(ui) == 1 && ui.shown.back().text.rfind("Cannot open ", 0) == 0;
        // An archive that ends early (or whose sizes run past its end) keeps what came before;
        // the member it ends in is named and then only gets its error page.
        std::string cutShort;  // as messages name it (control characters escaped)
        const bool endsEarly = Errors(ui) == 1 && ui.shown.back().text.rfind("The archive ends early", 0) == 0;
        if (endsEarly) {
            const std::string& t = ui.shown.back().text;
            size_t at = t.find("\nThe member ");
            if (at != std::string::npos) cutShort = t.substr(at + 12, t.find(" is cut short", at) - at - 12);
            ++refused;
        }
        if (Errors(ui) > 0 && !endsEarly && !volumeMissing) {
            EXPECT_EQ(rar.FileNames().Count(), 0) << "a list that failed offers nothing";
            ++refused;
        }
        std::map<std::string, OracleEntry> members = oracle.Members();
        if (u.first.find(kZipInRar) != std::string::npos) {
            EXPECT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"payload/inner.zip", "payload/real_after.txt"}));
            continue;
        }
        if (u.first.find(kSlowArchive) != std::string::npos) {
            // libarchive refuses it; the second reader reads it (checked against its CRC below).
            ASSERT_EQ(rar.FileNames().Count(), 1);
            ui.shown.clear();
            TMemoryStream* s = rar.Extract(rar.FileNames()[0]);
            EXPECT_TRUE(s && s->Size() > 0);
            EXPECT_EQ(Errors(ui), 0u);
            continue;
        }
        if (oracle.Listed() && Errors(ui) == 0 && !cancelled) {
            std::set<std::string> expected;
            for (auto& [name, entry] : members) expected.insert(name);
            EXPECT_EQ(Names(rar.FileNames()), std::vector<std::string>(expected.begin(), expected.end()));
        }
        bool saidEncrypted = false;  // said once per opening of the archive
        for (const std::string& name : rar.FileNames()) {
            SCOPED_TRACE(name);
            ui.shown.clear();
            TMemoryStream* s = rar.Extract(name);
            ASSERT_LE(Errors(ui), 1u);
            const bool encryptedAgain = saidEncrypted && s && s->Size() == 0 && Errors(ui) == 0;
            saidEncrypted = saidEncrypted || Shown(ui, "encrypted archives are not supported");
            auto it = members.find(name);
            if (it != members.end() && it->second.size > kSweepMemberLimit) continue;
            if (it != members.end() && it->second.type == 'l') {
                EXPECT_TRUE(s && s->Size() == 0) << "a link has no data of its own";
                continue;
            }
            std::optional<std::string> want = it == members.end() ? std::nullopt : oracle.Extract(it->second.path);
            if (oracle.TimedOut()) continue;
            if (want && Errors(ui) == 0) {
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(s->Position(), 0);
                EXPECT_TRUE(Bytes(s) == *want) << "sizes " << s->Size() << " and " << want->size();
                ++compared;
            } else if (Errors(ui) > 0) {
                EXPECT_TRUE(!s || s->Size() == 0) << "a failed member gives no data";
                if (encrypted) {
                    EXPECT_EQ(ui.shown.back().text, "encrypted archives are not supported");
                }
                ++refused;
            } else if (encryptedAgain) {
                ++refused;
            } else if (ShownName(name) == cutShort && s && s->Size() == 0 && Errors(ui) == 0) {
                ++refused;
            } else if (s && StatedCrcHolds(u.first, name, *s)) {
                // libarchive (and so bsdtar) gets its data wrong; the second reader reads it.
                ++compared;
            } else {
                ADD_FAILURE() << "bsdtar fails on this member, we delivered it without a word";
            }
        }
        if (encrypted) {
            EXPECT_TRUE(ui.passwordRequests.empty()) << "no prompt that cannot succeed";
        }
    }
    EXPECT_GE(compared, 60);
    EXPECT_GE(refused, 20);
}

TEST_F(RarReal, EncryptedArchivesAndMembersSayWhy) {
    struct Case {
        const char* file;
        int plain;  // members that are not encrypted; -1: the names are encrypted too
    } cases[] = {{"rar4_encrypted.rar", 2},           {"rar5_encrypted.rar", 2},
                 {"rar_encryption_data.rar", 0},      {"rar_encryption_partially.rar", 1},
                 {"rar_encryption_header.rar", -1},   {"rar5_encrypted_filenames.rar", -1},
                 {"rar4_encrypted_filenames.rar", -1}, {"rar5_solid_encrypted.rar", -1},
                 {"rar4_solid_encrypted_filenames.rar", -1}, {"rar5_solid_encrypted_filenames.rar", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = PeerDir() + "libarchive/" + c.file;
        if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
        TUnRar rar(&g_owner);
        ui.shown.clear();
        rar.SetFileName(path);
        if (c.plain < 0) {
            EXPECT_EQ(rar.FileNames().Count(), 0);
            ASSERT_EQ(ui.shown.size(), 1u);
        } else {
            ASSERT_GT(rar.FileNames().Count(), 0);
            ASSERT_TRUE(ui.shown.empty());
            int plain = 0;
            for (const std::string& name : rar.FileNames()) {
                TMemoryStream* s = rar.Extract(name);
                ASSERT_NE(s, nullptr);
                // An encrypted member gives no data, never garbage.
                plain += s->Size() > 0;
            }
            EXPECT_EQ(plain, c.plain);
            ASSERT_EQ(ui.shown.size(), 1u) << "once for the archive, however many members are encrypted";
        }
        for (const ShownMessage& m : ui.shown) {
            EXPECT_EQ(m.text, "encrypted archives are not supported");
            EXPECT_EQ(m.caption, path);
        }
        EXPECT_TRUE(ui.passwordRequests.empty()) << "no prompt that cannot succeed";
    }
}

// RAR 5 archives of stored members.
void PutV(std::string& s, uint64_t v) {
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        s += static_cast<char>(v ? b | 0x80 : b);
    } while (v);
}
std::string Block5(const std::string& header) {
    std::string body;
    PutV(body, header.size());
    body += header;
    std::string out;
    rarw::Put32(out, rarw::Crc(body));
    return out + body;
}
std::string StoredRar5(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out("Rar!\x1a\x07\x01\x00", 8), h;
    PutV(h, 1), PutV(h, 0), PutV(h, 0);  // main: no flags
    out += Block5(h);
    for (const auto& [name, data] : members) {
        h.clear();
        PutV(h, 2), PutV(h, 0x0002), PutV(h, data.size());  // file, with data
        PutV(h, 0x0004), PutV(h, data.size()), PutV(h, 0644);  // CRC present, size, attributes
        rarw::Put32(h, rarw::Crc(data));
        PutV(h, 0), PutV(h, 1), PutV(h, name.size());  // stored, Unix
        out += Block5(h + name) + data;
    }
    h.clear();
    PutV(h, 5), PutV(h, 0), PutV(h, 0);  // end
    return out + Block5(h);
}
std::string StoredRar5(const std::string& name, const std::string& data) { return StoredRar5({{name, data}}); }

// ---- stored archives written here ----


std::string Page(int i, size_t size) { return MemberContent("page" + std::to_string(i), static_cast<int64_t>(size)); }

// Encrypted members written here: plain or solid archives, stored or compressed members. The
// plain members of a solid archive are read by the second reader.
TEST_F(RarReal, EncryptedMembersOfSolidArchivesSayEncrypted) {
    for (unsigned method : {0x30u, 0x33u})
        for (unsigned solid : {0x00u, 0x10u}) {
            SCOPED_TRACE(std::to_string(method) + " " + std::to_string(solid));
            // The first member of a solid archive is never marked solid itself.
            std::vector<RarMember> members = {{"a.jpg", Page(1, 3000), false, 0, 0x30},
                                              {"b.jpg", Page(2, 3000), false, 0x04 | solid, method},
                                              {"c.jpg", Page(3, 3000), false, 0x04 | solid, method}};
            std::string path = WriteStoredRar(dir.File("se"), members, 0, true, dir.File("se.rar"))[0];
            TUnRar rar(&g_owner);
            ui.shown.clear();
            rar.SetFileName(path);
            if (solid) {
                // The second reader's listing passes over what it cannot decrypt: no empty pages.
                ASSERT_EQ(Names(rar.FileNames()), std::vector<std::string>{"a.jpg"});
                EXPECT_EQ(ui.shown.size(), 1u);
                EXPECT_EQ(Bytes(rar.Extract("a.jpg")), Page(1, 3000));
            } else {
                ASSERT_EQ(rar.FileNames().Count(), 3);
                EXPECT_EQ(Bytes(rar.Extract("a.jpg")), Page(1, 3000));
                EXPECT_EQ(Bytes(rar.Extract("b.jpg")), "");
                EXPECT_EQ(Bytes(rar.Extract("c.jpg")), "");
            }
            ASSERT_EQ(ui.shown.size(), 1u) << "once for the archive, for two encrypted members";
            for (const ShownMessage& m : ui.shown) EXPECT_EQ(m.text, "encrypted archives are not supported");
            EXPECT_TRUE(ui.passwordRequests.empty());
        }
}

TEST_F(RarReal, ListIsSortedAndUniqueAndTheFirstOfTwoIsDelivered) {
    std::vector<RarMember> members = {
        {"book/p2.jpg", Page(2, 3000)}, {"book", "", true},          {"book/sub", "", true},
        {"book/sub/p1.jpg", Page(1, 10)}, {"book/sub\\p1.jpg", Page(11, 20)}, {"empty.jpg", ""},
    };
    std::string path = WriteStoredRar(dir.File("book"), members, 0, true, dir.File("book.cbr"))[0];
    TUnRar rar(&g_owner);
    rar.SetFileName(path);
    EXPECT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"book/p2.jpg", "book/sub/p1.jpg", "empty.jpg"}));
    EXPECT_EQ(rar.MemberSize("book/sub/p1.jpg"), 10) << "the first of two in archive order";
    EXPECT_EQ(rar.MemberSize("book/p2.jpg"), 3000);
    EXPECT_EQ(rar.MemberSize("book/sub"), -1);
    EXPECT_EQ(Bytes(rar.Extract("book/sub/p1.jpg")), Page(1, 10)) << "the first of two in archive order";
    EXPECT_EQ(Bytes(rar.Extract("book/p2.jpg")), Page(2, 3000));
    TMemoryStream* empty = rar.Extract("empty.jpg");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Size(), 0);
    EXPECT_EQ(rar.Extract("book/sub"), nullptr) << "folders are no members";
    EXPECT_EQ(rar.Extract("missing.jpg"), nullptr) << "never the previous member's stream";
    EXPECT_EQ(rar.Extract("BOOK/P2.JPG"), nullptr) << "names compare exactly";
    EXPECT_TRUE(ui.shown.empty());
    rar.SetFileName("");
    EXPECT_EQ(rar.FileNames().Count(), 0);
    EXPECT_EQ(rar.MemberSize("book/p2.jpg"), -1);
    EXPECT_EQ(rar.Extract("book/sub/p1.jpg"), nullptr);
}

TEST_F(RarReal, StoredMembersAreCheckedAgainstTheirCrc) {
    std::vector<RarMember> members = {{"a.jpg", Page(1, 500)}, {"b.jpg", Page(2, 700)}, {"c.jpg", Page(3, 90)}};
    std::string path = WriteStoredRar(dir.File("crc"), members)[0];
    std::string bytes = ReadFileBytes(path);
    size_t at = bytes.find(Page(2, 700));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] ^= 0x20;
    std::ofstream(path, std::ios::binary) << bytes;
    TUnRar rar(&g_owner);
    rar.SetFileName(path);
    ASSERT_EQ(rar.FileNames().Count(), 3);
    TMemoryStream* bad = rar.Extract("b.jpg");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->Size(), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].text, "The member b.jpg is damaged and cannot be shown.\nIts data do not match their checksum (CRC).");
    EXPECT_EQ(ui.shown[0].caption, path);
    EXPECT_EQ(Bytes(rar.Extract("c.jpg")), Page(3, 90)) << "only the damaged member is lost";
    EXPECT_EQ(Bytes(rar.Extract("a.jpg")), Page(1, 500));
}

// The CRC is checked once, by our library; a change anywhere in a stored member is caught,
// in a member longer than one read, in the first and the last byte, and in a member that lies
// in a later volume of a set.
TEST_F(RarReal, AChangeAnywhereInAStoredMemberIsCaught) {
    const std::string big = Page(2, 700 * 1024 + 13);
    std::vector<RarMember> members = {{"a.jpg", Page(1, 500)}, {"b.jpg", big}, {"c.jpg", Page(3, 90)}};
    const std::string good = ReadFileBytes(WriteStoredRar(dir.File("crc"), members)[0]);
    const size_t start = good.find(big);
    ASSERT_NE(start, std::string::npos);
    for (size_t at : {start, start + 1, start + 262144, start + big.size() / 2, start + big.size() - 1}) {
        SCOPED_TRACE(at - start);
        std::string bytes = good;
        bytes[at] ^= 0x01;
        std::string path = dir.Write("crc.rar", bytes);
        TUnRar rar(&g_owner);
        ui.shown.clear();
        rar.SetFileName(path);
        EXPECT_EQ(Bytes(rar.Extract("b.jpg")), "");
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].text, "The member b.jpg is damaged and cannot be shown.\nIts data do not match their checksum (CRC).");
        EXPECT_EQ(Bytes(rar.Extract("c.jpg")), Page(3, 90));
    }
    std::string path = dir.Write("crc.rar", good);
    TUnRar whole(&g_owner);
    whole.SetFileName(path);
    EXPECT_TRUE(Bytes(whole.Extract("b.jpg")) == big);

    std::vector<RarMember> pages;
    for (int i = 1; i <= 5; ++i) pages.push_back({"p" + std::to_string(i) + ".jpg", Page(10 + i, 2000)});
    std::vector<std::string> vols = WriteStoredRar(dir.File("set"), pages, 4500, true);
    ASSERT_EQ(vols.size(), 3u);
    std::string v2 = ReadFileBytes(vols[1]);
    size_t at = v2.find(Page(14, 2000));
    ASSERT_NE(at, std::string::npos) << "p4 lies whole in the second volume";
    v2[at + 1999] ^= 0x01;
    std::ofstream(vols[1], std::ios::binary) << v2;
    TUnRar set(&g_owner);
    ui.shown.clear();
    set.SetFileName(vols[0]);
    ASSERT_EQ(set.FileNames().Count(), 5);
    EXPECT_EQ(Bytes(set.Extract("p3.jpg")), Page(13, 2000));
    EXPECT_EQ(Bytes(set.Extract("p4.jpg")), "");
    EXPECT_TRUE(Shown(ui, "The member p4.jpg is damaged and cannot be shown.\nIts data do not match their checksum (CRC)."));
    EXPECT_EQ(Bytes(set.Extract("p5.jpg")), Page(15, 2000));
}

// Archives cut short keep what came before the cut: see ACutArchiveKeepsWhatCameBeforeTheCut.
TEST_F(RarReal, DamagedHeadersGiveAnEmptyListAndOneMessage) {
    std::vector<RarMember> members = {{"a.jpg", Page(1, 5000)}, {"b.jpg", Page(2, 5000)}};
    std::string good = ReadFileBytes(WriteStoredRar(dir.File("good"), members)[0]);
    struct Case {
        const char* what;
        std::string bytes;
        const char* text;
    } cases[] = {
        // Its size: the header is named as damaged (with the name it now holds, one byte
        // short), and the walk on from it finds no whole header.
        {"a header's CRC", [&] { std::string b = good; b[7 + 13 + 5] ^= 1; return b; }(),
         "The member a.jp is damaged and cannot be shown.\nIts header is broken (archive broken)."},
        {"no signature", "GIF89a" + good.substr(6), "not a RAR archive"},
        {"nothing", "", "not a RAR archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.Write("damaged.rar", c.bytes);
        TUnRar rar(&g_owner);
        ui.shown.clear();
        rar.SetFileName(path);
        EXPECT_EQ(rar.FileNames().Count(), 0);
        ASSERT_EQ(ui.shown.size(), std::string(c.what) == "a header's CRC" ? 2u : 1u);
        EXPECT_EQ(ui.shown[0].text, c.text);
    }
    TUnRar rar(&g_owner);
    ui.shown.clear();
    rar.SetFileName(dir.File("absent.rar"));
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].text, "Cannot open " + dir.File("absent.rar"));
    ui.shown.clear();
    rar.SetFileName(dir.Path());
    EXPECT_EQ(ui.shown.size(), 1u) << "a folder is no archive";
}

// A RAR 5 archive packed with a dictionary over 64 MB (the format allows up to 1 GB) is not
// broken: the message says what it is. Each file header's compression field is rewritten.
TEST_F(RarReal, ADictionaryTooLargeToUnpackIsNamedAsSuch) {
    const std::string path = PeerDir() + "libarchive/rar5_multiple_files.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    std::string b = ReadFileBytes(path);
    const auto vint = [&](size_t& i) {
        uint64_t v = 0;
        for (int shift = 0; i < b.size(); shift += 7) {
            const unsigned char x = static_cast<unsigned char>(b[i++]);
            v |= uint64_t(x & 0x7F) << shift;
            if (!(x & 0x80)) break;
        }
        return v;
    };
    int patched = 0;
    for (size_t at = 8; at + 4 < b.size();) {
        size_t i = at + 4;
        const uint64_t headerSize = vint(i);
        const size_t start = at + 4, end = i + headerSize;
        const uint64_t type = vint(i), flags = vint(i);
        if (flags & 1) vint(i);
        const uint64_t dataSize = flags & 2 ? vint(i) : 0;
        if (type == 5 || end > b.size()) break;
        if (type == 2) {
            const uint64_t fileFlags = vint(i);
            vint(i), vint(i);
            i += (fileFlags & 2 ? 4 : 0) + (fileFlags & 4 ? 4 : 0);
            const size_t ci = i;
            const uint64_t info = vint(i);
            const uint64_t wider = (info & ~(uint64_t(0xF) << 10)) | (uint64_t(10) << 10);  // 128 KB << 10: 128 MB
            if (i - ci == 2) {
                b[ci] = static_cast<char>((wider & 0x7F) | 0x80);
                b[ci + 1] = static_cast<char>(wider >> 7);
                const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data() + start), static_cast<uInt>(end - start)));
                for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(crc >> (8 * k));
                ++patched;
            }
        }
        at = end + dataSize;
    }
    ASSERT_GT(patched, 0);
    TUnRar rar(&g_owner);
    ui.shown.clear();
    rar.SetFileName(dir.Write("wide.cbr", b));
    EXPECT_EQ(rar.FileNames().Count(), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].text, "The archive was packed with a dictionary larger than 64 MB, which this reader cannot unpack.");
}

// An archive cut short (an interrupted download) keeps every member before the cut, says in
// one message after which member it ends and which member is cut short, and that member then
// only gets its error page: RAR 4 and RAR 5, stored, compressed and solid, cut inside a
// member's data and inside a header.
TEST_F(RarReal, ACutArchiveKeepsWhatCameBeforeTheCut) {
    std::vector<RarMember> pages;
    for (int i = 1; i <= 4; ++i) pages.push_back({"p" + std::to_string(i) + ".jpg", Page(40 + i, 3000)});
    const std::string ours = WriteStoredRar(dir.File("ours"), pages)[0];
    const size_t size = ReadFileBytes(ours).size(), p3Data = ReadFileBytes(ours).find(Page(43, 3000));
    ASSERT_NE(p3Data, std::string::npos);
    const std::string ours5 = dir.Write("ours5.rar", StoredRar5({{"p1.jpg", Page(41, 3000)}, {"p2.jpg", Page(42, 3000)}, {"p3.jpg", Page(43, 3000)}}));
    const size_t ours5p2End = ReadFileBytes(ours5).find(Page(42, 3000)) + 3000;
    struct Case {
        std::string what, file;
        size_t cut;
        std::vector<std::string> names;  // as listed (sorted)
        std::string last, cutShort;
    };
    const std::string peer = PeerDataDir();
    const std::vector<Case> cases = {
        {"RAR 4 stored, at half, in p2's data", ours, size / 2, {"p1.jpg", "p2.jpg"}, "p1.jpg", "p2.jpg"},
        {"RAR 4 stored, at 70%, in p3's data", ours, size * 7 / 10, {"p1.jpg", "p2.jpg", "p3.jpg"}, "p2.jpg", "p3.jpg"},
        {"RAR 4 stored, in p3's header", ours, p3Data - 10, {"p1.jpg", "p2.jpg"}, "p2.jpg", ""},
        {"RAR 4 stored, in the end header", ours, size - 3, {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"}, "p4.jpg", ""},
        {"RAR 4 compressed, in the first member's data", peer + "rar_compress_normal.rar", 3000,
         {"LibarchiveAddingTest.html"}, "", "LibarchiveAddingTest.html"},
        {"RAR 4 compressed, in a header", peer + "rar_compress_normal.rar", 7300, {"LibarchiveAddingTest.html", "testlink"}, "testlink", ""},
        {"RAR 5 stored, at half, in a member's data", peer + "rar5_stored_manyfiles.rar", 1293, {"cebula.txt", "make_uue.tcl"},
         "make_uue.tcl", "cebula.txt"},
        {"RAR 5 stored, in a header", peer + "rar5_stored_manyfiles.rar", 1350, {"cebula.txt", "make_uue.tcl"}, "cebula.txt", ""},
        {"RAR 5 compressed, at 70%, in a member's data", peer + "rar5_multiple_files.rar", 1159, {"test1.bin", "test2.bin", "test3.bin"},
         "test2.bin", "test3.bin"},
        {"RAR 5 compressed, in a header", peer + "rar5_multiple_files.rar", 840, {"test1.bin", "test2.bin"}, "test2.bin", ""},
        {"RAR 5 solid, in a member's data", peer + "rar5_solid.rar", 720, {"test.bin", "test1.bin", "test2.bin"}, "test1.bin", "test2.bin"},
        {"RAR 5 solid, in a header", peer + "rar5_solid.rar", 735, {"test.bin", "test1.bin", "test2.bin"}, "test2.bin", ""},
        // Cut right after a whole member, before the next header begins.
        {"RAR 5 stored, after a member", ours5, ours5p2End, {"p1.jpg", "p2.jpg"}, "p2.jpg", ""},
        {"RAR 5 compressed, after a member", peer + "rar5_multiple_files.rar", 824, {"test1.bin", "test2.bin"}, "test2.bin", ""},
        {"RAR 5 solid, after a member", peer + "rar5_solid.rar", 731, {"test.bin", "test1.bin", "test2.bin"}, "test2.bin", ""},
        // Cut right after the main header: the same words for both.
        {"RAR 4, after the main header", ours, 7 + 13, {}, "", ""},
        {"RAR 5, after the main header", ours5, 8 + 8, {}, "", ""},
        // Cut right after the signature, or one byte into the main header.
        {"RAR 4, after the signature", ours, 7, {}, "", ""},
        {"RAR 4, inside the main header", ours, 8, {}, "", ""},
        {"RAR 5, after the signature", ours5, 8, {}, "", ""},
        {"RAR 5, inside the main header", ours5, 9, {}, "", ""},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!fs::exists(c.file)) continue;
        ++ran;
        TUnRar whole(&g_owner);
        whole.SetFileName(c.file);
        const std::string path = dir.Write("cut.rar", ReadFileBytes(c.file).substr(0, c.cut));
        TUnRar rar(&g_owner);
        ui.shown.clear();
        rar.SetFileName(path);
        EXPECT_EQ(Names(rar.FileNames()), c.names);
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].caption, path);
        EXPECT_EQ(ui.shown[0].text, ArchiveEndsEarlyText(c.last, c.cutShort));
        // Forward, then backward (the archive opened again each time).
        std::vector<std::string> order = c.names;
        order.insert(order.end(), c.names.rbegin(), c.names.rend());
        for (const std::string& name : order) {
            SCOPED_TRACE(name);
            TMemoryStream* s = rar.Extract(name);
            ASSERT_NE(s, nullptr);
            if (name == c.cutShort) {
                EXPECT_EQ(s->Size(), 0) << "the error page";
            } else {
                const std::string got = Bytes(s);
                TMemoryStream* want = whole.Extract(name);
                ASSERT_NE(want, nullptr);
                EXPECT_TRUE(got == Bytes(want)) << "sizes " << got.size() << " and " << want->Size();
            }
        }
        EXPECT_EQ(ui.shown.size(), 1u) << "said once per opening";
    }
    EXPECT_GE(ran, 4);
    EXPECT_EQ(ArchiveEndsEarlyText("p2.jpg", "p3.jpg"),
              "The archive ends early, after the member p2.jpg; the members up to it are shown.\n"
              "The member p3.jpg is cut short and cannot be shown.");
}

// A later volume of a whole set opened on its own: the member that begins in an earlier volume
// says so and names the set's first volume (either naming, any width of number); the members
// that begin in the volume are read.
TEST_F(RarReal, AMemberBeginningInAnEarlierVolumeNamesTheFirstVolume) {
    std::vector<RarMember> pages;
    for (int i = 1; i <= 5; ++i) pages.push_back({"p" + std::to_string(i) + ".jpg", Page(20 + i, 2000)});
    for (bool newNaming : {true, false}) {
        SCOPED_TRACE(newNaming);
        std::vector<std::string> vols = WriteStoredRar(dir.File(newNaming ? "book" : "old"), pages, 4500, newNaming);
        ASSERT_EQ(vols.size(), 3u);
        std::vector<std::pair<std::string, std::string>> opened = {{vols[1], vols[0]}};
        if (newNaming) {
            // Numbered with two digits: the first volume is part01.
            fs::copy_file(vols[1], dir.File("wide.part02.rar"));
            fs::copy_file(vols[2], dir.File("wide.part03.rar"));
            opened.push_back({dir.File("wide.part02.rar"), dir.File("wide.part01.rar")});
        }
        for (const auto& [volume, first] : opened) {
            SCOPED_TRACE(volume);
            TUnRar rar(&g_owner);
            ui.shown.clear();
            rar.SetFileName(volume);
            EXPECT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"p3.jpg", "p4.jpg", "p5.jpg"}));
            EXPECT_TRUE(ui.shown.empty());
            EXPECT_EQ(Bytes(rar.Extract("p3.jpg")), "");
            ASSERT_EQ(ui.shown.size(), 1u);
            EXPECT_EQ(ui.shown[0].text,
                      "The member p3.jpg cannot be shown: it begins in an earlier volume of the set; open its first volume, " + first + ".");
            EXPECT_EQ(Bytes(rar.Extract("p4.jpg")), Page(24, 2000));
            EXPECT_EQ(Bytes(rar.Extract("p5.jpg")), Page(25, 2000));
            EXPECT_EQ(ui.shown.size(), 1u);
        }
    }
    // A volume renamed out of the set's naming is not guessed at.
    std::vector<std::string> vols = WriteStoredRar(dir.File("named"), pages, 4500, true);
    fs::copy_file(vols[1], dir.File("renamed.cbr"));
    TUnRar rar(&g_owner);
    ui.shown.clear();
    ui.cancelDisks = true;  // its next volume is asked for by a name it does not have
    rar.SetFileName(dir.File("renamed.cbr"));
    EXPECT_EQ(Bytes(rar.Extract("p3.jpg")), "");
    EXPECT_TRUE(Shown(ui, "The member p3.jpg cannot be shown: it begins in an earlier volume of the set; open the set's first volume."));
}

// A later volume of a RAR 4 set opened with the other volumes missing (either naming): the
// next volume is asked for; Cancel, or giving up after the tries, keeps the members that lie
// wholly in the volume, one message names the missing volume, and the one begun in an earlier
// volume names the set's first volume (in that message when the volume holds nothing but the
// middle of that one).
TEST_F(RarReal, ALaterVolumeAloneShowsItsWholeMembersAndNamesTheFirstVolume) {
    const auto firstVolumeText = [](const std::string& member, const std::string& first) {
        return "The member " + member + " cannot be shown: it begins in an earlier volume of the set; open its first volume, " + first + ".";
    };
    std::vector<RarMember> pages;  // p3 begins in the first volume, p5 ends in the last
    for (int i = 1; i <= 5; ++i) pages.push_back({"ch/p" + std::to_string(i) + ".jpg", Page(30 + i, 2000)});
    const std::vector<RarMember> middle = {{"p1.jpg", Page(1, 2000)}, {"p2.jpg", Page(2, 9000)}};
    enum { kCancelled, kGivenUp, kMiddleOnly };
    for (bool newNaming : {true, false}) {
        for (int kind : {kCancelled, kGivenUp, kMiddleOnly}) {
            SCOPED_TRACE(std::string(newNaming ? "name.partN.rar " : "name.rar, name.r00 ") + std::to_string(kind));
            TempDir d;
            std::vector<std::string> vols = WriteStoredRar(d.File("set"), kind == kMiddleOnly ? middle : pages, 4500, newNaming);
            ASSERT_EQ(vols.size(), 3u);
            fs::remove(vols[0]);
            fs::remove(vols[2]);
            TUnRar rar(&g_owner);
            ui.shown.clear();
            ui.cancelDisks = kind != kGivenUp;
            rar.SetFileName(vols[1]);
            ASSERT_FALSE(ui.shown.empty());
            EXPECT_EQ(ui.shown[0].text + " " + ui.shown[0].caption, "Insert disk " + vols[2]);
            if (kind == kMiddleOnly) {
                EXPECT_EQ(rar.FileNames().Count(), 0);
                ASSERT_EQ(ui.shown.size(), 2u);
                EXPECT_EQ(ui.shown[1].text, "Cannot open " + vols[2] + "\nNo member lies wholly in the volumes before it.\n" +
                                                firstVolumeText("p2.jpg", vols[0]));
                continue;
            }
            EXPECT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"ch/p3.jpg", "ch/p4.jpg"}));
            ASSERT_EQ(Errors(ui), 1u);
            EXPECT_EQ(ui.shown.back().text, "Cannot open " + vols[2] + "\nThe members that lie wholly in the volumes before it are shown.");
            ui.shown.clear();
            EXPECT_EQ(Bytes(rar.Extract("ch/p4.jpg")), Page(34, 2000));
            EXPECT_EQ(Bytes(rar.Extract("ch/p3.jpg")), "");
            ASSERT_EQ(ui.shown.size(), 1u) << "nothing more is asked";
            EXPECT_EQ(ui.shown[0].text, firstVolumeText("ch/p3.jpg", vols[0]));
            EXPECT_EQ(Bytes(rar.Extract("ch/p4.jpg")), Page(34, 2000));
        }
    }
}

// A set of four opened at its first or second volume with the last one missing (either
// naming; the member going on into it, or the volumes ending between members): Cancel, or
// giving up after the tries, keeps every member that lies wholly in the volumes at hand, one
// message names the missing volume, and reading those members asks nothing more.
TEST_F(RarReal, ASetWithItsLastVolumeMissingKeepsTheMembersWhollyInTheOthers) {
    const std::vector<RarMember> spanning = {{"p1.jpg", Page(1, 2000)}, {"p2.jpg", Page(2, 2000)}, {"p3.jpg", Page(3, 2000)},
                                             {"p4.jpg", Page(4, 2000)}, {"p5.jpg", Page(5, 2000)}};
    const std::vector<RarMember> between = {{"p1.jpg", Page(1, 3000)}, {"p2.jpg", Page(2, 1500)}, {"p3.jpg", Page(3, 1500)},
                                            {"p4.jpg", Page(4, 3000)}, {"p5.jpg", Page(5, 3000)}};
    const std::vector<std::string> kept = {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"};
    for (bool newNaming : {true, false})
        for (bool endsBetween : {false, true})
            for (bool cancel : {true, false})
                for (int openedAt : {0, 1}) {
                    SCOPED_TRACE(std::string(newNaming ? "set.partN.rar" : "set.rar, set.r00") + (endsBetween ? ", between members" : "") +
                                 (cancel ? ", Cancel" : ", given up") + ", opened at volume " + std::to_string(openedAt + 1));
                    TempDir d;
                    std::vector<std::string> vols = WriteStoredRar(d.File("set"), endsBetween ? between : spanning, 3000, newNaming);
                    ASSERT_EQ(vols.size(), 4u);
                    fs::remove(vols[3]);
                    TUnRar rar(&g_owner);
                    ui.shown.clear();
                    ui.cancelDisks = cancel;
                    rar.SetFileName(vols[openedAt]);
                    ASSERT_FALSE(ui.shown.empty());
                    EXPECT_EQ(ui.shown[0].text + " " + ui.shown[0].caption, "Insert disk " + vols[3]);
                    std::vector<std::string> want = kept;
                    // Opened at the second volume, p1 is not there; p2 begins in the first one
                    // unless the volumes end between members.
                    if (openedAt == 1) want.erase(want.begin());
                    EXPECT_EQ(Names(rar.FileNames()), want);
                    ASSERT_EQ(Errors(ui), 1u) << "said once";
                    EXPECT_EQ(ui.shown.back().caption, vols[openedAt]);
                    EXPECT_EQ(ui.shown.back().text,
                              "Cannot open " + vols[3] + "\nThe members that lie wholly in the volumes before it are shown.");
                    ui.shown.clear();
                    for (const std::string& name : want) {
                        if (openedAt == 1 && name == "p2.jpg" && !endsBetween) continue;  // its page names the first volume
                        const int i = name[1] - '0';
                        EXPECT_EQ(Bytes(rar.Extract(name)), Page(i, endsBetween ? between[i - 1].data.size() : 2000)) << name;
                    }
                    EXPECT_EQ(Bytes(rar.Extract(want.front())).empty(), openedAt == 1 && !endsBetween);
                    EXPECT_FALSE(Shown(ui, "Insert disk")) << "nothing more is asked";
                }
}

// Sets of another program, compressed, with their later volumes missing: a member is kept only
// when it lies wholly in the volumes at hand (RAR 5 passes over the rest of a member before it
// asks for the next volume; the member going on into the missing one is still left out).
TEST_F(RarReal, PeerSetsWithLaterVolumesMissingKeepOnlyTheWholeMembers) {
    struct Case {
        std::string base;
        int present;
        std::vector<std::string> kept;
    };
    const std::string bin = "home/antek/temp/build/unrar5/libarchive/bin/";
    const std::vector<Case> cases = {
        {"rar5_multiarchive.part0", 2, {}},  // its first member goes on into the third volume
        {"rar5_multiarchive.part0", 3, {bin + "bsdcat_test"}},
        {"rar5_multiarchive.part0", 7, {bin + "bsdcat_test"}},
        {"rar_multivolume_multiple_files.part", 3, {"LibarchiveAddingTest2.html"}},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " " + std::to_string(c.present));
        TempDir d;
        if (!fs::exists(PeerDataDir() + c.base + "1.rar")) continue;
        ++ran;
        for (int i = 1; i <= c.present; ++i)
            fs::copy_file(PeerDataDir() + c.base + std::to_string(i) + ".rar", d.File("m.part0" + std::to_string(i) + ".rar"));
        const std::string missing = d.File("m.part0" + std::to_string(c.present + 1) + ".rar");
        TUnRar rar(&g_owner);
        ui.shown.clear();
        ui.cancelDisks = true;
        rar.SetFileName(d.File("m.part01.rar"));
        EXPECT_EQ(Names(rar.FileNames()), c.kept);
        ASSERT_EQ(Errors(ui), 1u);
        EXPECT_EQ(ui.shown.back().text, "Cannot open " + missing + "\n" +
                                            (c.kept.empty() ? "No member lies wholly in the volumes before it."
                                                            : "The members that lie wholly in the volumes before it are shown."));
        ui.shown.clear();
        for (const std::string& name : c.kept) {
            TMemoryStream* s = rar.Extract(name);
            ASSERT_NE(s, nullptr);
            EXPECT_GT(s->Size(), 0) << name;
        }
        EXPECT_TRUE(ui.shown.empty()) << "nothing is asked or reported";
    }
    if (ran == 0) GTEST_SKIP() << "peer archives missing";
}

TEST_F(RarReal, VolumeSetsInBothNamingsAreReadAsOne) {
    std::vector<RarMember> members;
    for (int i = 1; i <= 6; ++i) members.push_back({"book\\page" + std::to_string(i) + ".jpg", Page(i, 1000 + 300 * i)});
    for (bool newNaming : {true, false}) {
        SCOPED_TRACE(newNaming ? "name.partN.rar" : "name.rar, name.r00");
        TempDir d;
        std::vector<std::string> vols = WriteStoredRar(d.File("set"), members, 2500, newNaming);
        ASSERT_GE(vols.size(), 3u);
        TUnRar rar(&g_owner);
        rar.SetFileName(vols[0]);
        ASSERT_EQ(rar.FileNames().Count(), 6);
        for (int i = 6; i >= 1; --i) EXPECT_EQ(Bytes(rar.Extract("book/page" + std::to_string(i) + ".jpg")), Page(i, 1000 + 300 * i));
        EXPECT_TRUE(ui.shown.empty());

        // A member split over volumes is checked against the CRC of its last part.
        std::string last = ReadFileBytes(vols[2]);
        size_t at = last.find(Page(3, 1900).substr(1500, 40));
        if (at != std::string::npos) {
            last[at] ^= 1;
            std::ofstream(vols[2], std::ios::binary) << last;
            EXPECT_EQ(Bytes(rar.Extract("book/page3.jpg")), "");
            EXPECT_TRUE(Shown(ui, "The member book/page3.jpg is damaged and cannot be shown.\nIts data are broken (archive broken)."));
        }
    }
}

// The folded CRC equals zlib's for every length around its block sizes, any alignment and
// any running value, in one call or cut into pieces.
TEST(RarCrc, EqualsZlibsForAnyLengthAlignmentStartAndCut) {
    std::string data(300000, '\0');
    uint32_t x = 12345;
    for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    int compared = 0;
    for (size_t size = 0; size <= 2100; size += (size < 200 ? 1 : 37))
        for (size_t offset : {0, 1, 7, 13})
            for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                const char* p = data.data() + offset;
                uint32_t want = static_cast<uint32_t>(crc32(start, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(size)));
                ASSERT_EQ(rarcrc::Crc32(start, p, size), want) << size << " at " << offset;
                ++compared;
            }
    uint32_t whole = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    EXPECT_EQ(rarcrc::Crc32(0, data.data(), data.size()), whole);
    uint32_t pieces = 0;
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
        pieces = rarcrc::Crc32(pieces, data.data() + at, std::min(step, data.size() - at));
    EXPECT_EQ(pieces, whole);
    EXPECT_GT(compared, 1000);
}

// Volumes that end between two files (no file continues into the next one) are read on, in
// both namings: every member of every volume is listed and read.
TEST_F(RarReal, VolumesThatEndBetweenFilesAreReadOn) {
    std::vector<RarMember> members;
    for (int i = 1; i <= 5; ++i) members.push_back({"p" + std::to_string(i) + ".jpg", Page(20 + i, 2000)});
    for (bool newNaming : {true, false}) {
        SCOPED_TRACE(newNaming);
        TempDir d;
        std::vector<std::string> vols = WriteStoredRar(d.File("set"), members, 2000, newNaming);
        ASSERT_EQ(vols.size(), 5u) << "one whole member in each volume";
        TUnRar rar(&g_owner);
        ui.shown.clear();
        rar.SetFileName(vols[0]);
        ASSERT_EQ(rar.FileNames().Count(), 5);
        for (int i = 5; i >= 1; --i) EXPECT_EQ(Bytes(rar.Extract("p" + std::to_string(i) + ".jpg")), Page(20 + i, 2000)) << i;
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(Bytes(rar.Extract("p" + std::to_string(i) + ".jpg")), Page(20 + i, 2000)) << i;
        EXPECT_TRUE(ui.shown.empty());
        // A missing one in the middle is asked for by name, as in any set; the volumes
        // before it are shown.
        fs::rename(vols[2], vols[2] + ".away");
        ui.answers = {mrCancel};
        rar.SetFileName(vols[0]);
        EXPECT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"p1.jpg", "p2.jpg"}));
        ASSERT_EQ(ui.shown.size(), 2u);
        EXPECT_EQ(ui.shown[0].caption, vols[2]);
        EXPECT_EQ(ui.shown[1].text, "Cannot open " + vols[2] + "\nThe members that lie wholly in the volumes before it are shown.");
    }
}

TEST(RarVolumes, AMissingVolumeIsAskedForByNameAndCancelKeepsTheMembersBeforeIt) {
    if (!fs::exists(RealLibrary())) GTEST_SKIP();
    TUnRar::UseLibrary(RealLibrary());
    VolumeUi ui;
    TempDir d;
    std::vector<RarMember> members;
    for (int i = 1; i <= 4; ++i) members.push_back({"p" + std::to_string(i) + ".jpg", Page(i, 2000)});
    std::vector<std::string> vols = WriteStoredRar(d.File("set"), members, 2500, true);
    ASSERT_GE(vols.size(), 3u);
    fs::rename(vols[1], vols[1] + ".away");
    TUnRar rar(&g_owner);

    const std::string keptText = "\nThe members that lie wholly in the volumes before it are shown.";
    // The question names the missing part; after Cancel the member wholly before it is kept,
    // and one message says which part is missing.
    ui.answers = {mrCancel};
    rar.SetFileName(vols[0]);
    ASSERT_EQ(ui.shown.size(), 2u);
    EXPECT_EQ(ui.shown[0].text, "Insert disk");
    EXPECT_EQ(ui.shown[0].caption, vols[1]);
    EXPECT_EQ(ui.shown[0].buttons, mbOKCancel);
    EXPECT_EQ(ui.shown[1].text, "Cannot open " + vols[1] + keptText);
    EXPECT_EQ(ui.shown[1].caption, vols[0]);
    EXPECT_EQ(Names(rar.FileNames()), std::vector<std::string>{"p1.jpg"});
    ui.shown.clear();
    EXPECT_EQ(Bytes(rar.Extract("p1.jpg")), Page(1, 2000));
    EXPECT_TRUE(ui.shown.empty());

    // OK after putting the volume back goes on.
    ui.shown.clear();
    ui.restore = vols[1];
    rar.SetFileName(vols[0]);
    EXPECT_EQ(ui.shown.size(), 1u);
    ASSERT_EQ(rar.FileNames().Count(), 4);
    EXPECT_EQ(Bytes(rar.Extract("p4.jpg")), Page(4, 2000));

    // OK without the volume asks again, a bounded number of times.
    fs::rename(vols[1], vols[1] + ".away");
    ui.shown.clear();
    rar.SetFileName(vols[0]);
    EXPECT_GT(ui.shown.size(), 2u);
    EXPECT_LE(ui.shown.size(), 12u);
    EXPECT_EQ(ui.shown.back().text, "Cannot open " + vols[1] + keptText) << "the part that is missing";
    EXPECT_EQ(Names(rar.FileNames()), std::vector<std::string>{"p1.jpg"});
    EXPECT_EQ(std::count_if(ui.shown.begin(), ui.shown.end(), [](const ShownMessage& m) { return m.text != "Insert disk"; }), 1);

    // A set of another program with its second part missing: the same, from its headers.
    const std::string peer = PeerDir() + "libarchive/rar_multivolume_multiple_files.part";
    if (fs::exists(peer + "1.rar")) {
        for (int i : {1, 3, 4, 5, 6}) fs::copy_file(peer + std::to_string(i) + ".rar", d.File("m.part" + std::to_string(i) + ".rar"));
        ui.shown.clear();
        ui.answers = {mrCancel};
        rar.SetFileName(d.File("m.part1.rar"));
        ASSERT_EQ(ui.shown.size(), 2u);
        EXPECT_EQ(ui.shown[0].caption, d.File("m.part2.rar"));
        const size_t kept = static_cast<size_t>(rar.FileNames().Count());
        ui.shown.clear();
        ui.answers = {};
        rar.SetFileName(d.File("m.part1.rar"));
        EXPECT_EQ(ui.shown.back().text.rfind("Cannot open " + d.File("m.part2.rar") + "\n", 0), 0u);
        EXPECT_EQ(static_cast<size_t>(rar.FileNames().Count()), kept);
        for (const std::string& name : rar.FileNames()) EXPECT_NE(rar.Extract(name), nullptr) << name;
    }
    TUnRar::UseLibrary(TUnRar::kLibraryName);
}

TEST_F(RarReal, TheFrontEndOpensRarAndCbrByContentAndByName) {
    std::vector<RarMember> members = {{"p2.jpg", Page(2, 100)}, {"p1.jpg", Page(1, 100)}};
    std::string cbr = WriteStoredRar(dir.File("x"), members, 0, true, dir.File("book.cbr"))[0];
    std::string odd = dir.Write("book.dat", ReadFileBytes(cbr));
    for (const std::string& path : {cbr, odd}) {
        TUnArchive a(&g_owner);
        int ready = 0;
        a.OnArchiveReady = [&](void*) { ++ready; };
        a.SetFileName(path);
        EXPECT_EQ(a.ArchiveType(), atRar);
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(Names(a.FileNames()), (std::vector<std::string>{"p1.jpg", "p2.jpg"}));
        EXPECT_EQ(Bytes(a.Extract("p2.jpg")), Page(2, 100));
    }
    TUnArchive a(&g_owner);
    int ready = 0;
    a.OnArchiveReady = [&](void*) { ++ready; };
    a.SetFileName(dir.Write("text.cbr", "not an archive at all"));
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(a.FileNames().Count(), 0);
    EXPECT_EQ(ui.shown.size(), 1u);
}

// A book of chapter folders with the same page names keeps all its pages: listed with their
// folders ('/' whichever separator was stored), sorted, and extracted by that name, in RAR 4
// and RAR 5. Of two members of one name the first is delivered; a name that would leave its
// folder is not listed.
TEST_F(RarReal, ChapterFoldersWithTheSamePageNamesKeepEveryPage) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"ch2\\01.jpg", Page(21, 300)}, {"ch1\\02.jpg", Page(12, 200)}, {"ch1/01.jpg", Page(11, 100)},
        {"ch2/02.jpg", Page(22, 400)},    {"ch1\\01.jpg", Page(99, 50)},  {"..\\up.jpg", Page(1, 10)},
        {"ch1/../../x.jpg", Page(2, 10)}, {"/abs.jpg", Page(3, 10)},       {"c:\\drive.jpg", Page(4, 10)},
        {"cover.jpg", Page(5, 10)}};
    std::vector<RarMember> rar4 = {{"ch1", "", true}};
    for (const auto& [name, data] : members) rar4.push_back({name, data});
    const std::string books[] = {WriteStoredRar(dir.File("b4"), rar4, 0, true, dir.File("book4.cbr"))[0],
                                 dir.Write("book5.cbr", StoredRar5(members))};
    for (const std::string& path : books) {
        SCOPED_TRACE(path);
        TUnRar rar(&g_owner);
        ui.shown.clear();
        rar.SetFileName(path);
        EXPECT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"ch1/01.jpg", "ch1/02.jpg", "ch2/01.jpg", "ch2/02.jpg", "cover.jpg"}));
        EXPECT_EQ(rar.MemberSize("ch2/01.jpg"), 300);
        EXPECT_EQ(rar.MemberSize("ch1/01.jpg"), 100) << "the first of two";
        EXPECT_EQ(rar.MemberSize("01.jpg"), -1);
        const std::pair<const char*, size_t> delivered[] = {{"ch2/02.jpg", 3}, {"ch1/01.jpg", 2}, {"ch2/01.jpg", 0}, {"ch1/02.jpg", 1}, {"cover.jpg", 9}};
        for (const auto& [name, member] : delivered) EXPECT_EQ(Bytes(rar.Extract(name)), members[member].second) << name;
        for (const char* name : {"01.jpg", "ch1\\01.jpg", "ch1", "up.jpg", "../up.jpg", "x.jpg", "abs.jpg", "/abs.jpg", "drive.jpg"})
            EXPECT_EQ(rar.Extract(name), nullptr) << name;
        EXPECT_TRUE(ui.shown.empty());
    }
}

TEST_F(RarReal, AStaleOutOfMemoryErrorDoesNotEndTheProcessOnANameThatIsNotUtf8) {
    // libarchive ends the process when a name fails to convert and errno says ENOMEM.
    std::string good = dir.Write("good.rar", StoredRar5("p1.jpg", "page one"));
    std::string bad = dir.Write("bad.rar", StoredRar5("p\xff\xfe.jpg", "page one"));
    for (const std::string& path : {good, bad}) {
        SCOPED_TRACE(path);
        ui.shown.clear();
        TUnRar rar(&g_owner);
        errno = ENOMEM;
        rar.SetFileName(path);
        EXPECT_LE(Errors(ui), 1u);
        for (const std::string& name : Names(rar.FileNames())) {
            errno = ENOMEM;
            TMemoryStream* st = rar.Extract(name);
            if (path == good) {
                EXPECT_EQ(Bytes(st), "page one");
            }
        }
        if (path == good) {
            EXPECT_EQ(Names(rar.FileNames()), std::vector<std::string>{"p1.jpg"});
        }
    }
}

// Descriptors of this process open on `path`.
int OpenOn(const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        if (fs::read_symlink(e.path(), ec2) == fs::path(path)) ++n;
    }
    return n;
}

TEST_F(RarReal, TheArchiveKeptOpenForTheNextPageIsLetGoWithTheArchive) {
    std::vector<RarMember> members = {{"p1.jpg", Page(1, 100)}, {"p2.jpg", Page(2, 100)}, {"p3.jpg", Page(3, 100)}};
    std::string cbr = fs::canonical(WriteStoredRar(dir.File("x"), members, 0, true, dir.File("book.cbr"))[0]).string();
    std::string other = dir.Write("notes.txt", "no archive");
    TUnArchive a(&g_owner);
    a.SetFileName(cbr);
    EXPECT_EQ(OpenOn(cbr), 0) << "the listing closes the archive";
    // Forward, back and forward again: the same bytes as a fresh reader gives. Going back
    // opens it a second time beside the first.
    for (auto [name, open] : {std::pair{"p1.jpg", 1}, {"p3.jpg", 1}, {"p2.jpg", 2}, {"p3.jpg", 2}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Bytes(a.Extract(name)), Page(name[1] - '0', 100));
        EXPECT_EQ(OpenOn(cbr), open);
    }
    a.SetFileName(other);
    EXPECT_EQ(OpenOn(cbr), 0) << "another file lets the rar archive go";
    EXPECT_TRUE(ui.shown.empty());
}

// ---- what libarchive refuses, through the second reader ----

// One file of a NAME.rar.exp header dump.
struct ExpMember {
    std::string name;
    char kind = 'F';  // F file, D folder, L link (the dump's is= field)
    uint64_t size = 0;
    uint32_t crc = 0;
    bool hasCrc = true;  // RAR 5 may carry a BLAKE2 hash instead
    bool encrypted = false;
    std::string copyOf;  // a RAR 5 hard link or file copy: the data are that member's
};

std::vector<ExpMember> ReadExp(const std::string& path) {
    std::vector<ExpMember> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string t = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        auto field = [&](const std::string& key) -> std::string {
            size_t at = t.find(key);
            if (at == std::string::npos || (at > 0 && t[at - 1] != ' ')) return {};
            size_t end = t.find(' ', at);
            return t.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        };
        if (t.rfind("FILE:", 0) == 0 || t.rfind("R5_FILE:", 0) == 0) {
            out.push_back({});
            std::string is = field("is=");
            out.back().kind = is.find('D') != std::string::npos ? 'D' : is.find('L') != std::string::npos ? 'L' : 'F';
            continue;
        }
        if (out.empty()) continue;
        ExpMember& m = out.back();
        if (t.rfind("name=", 0) == 0) m.name = t.substr(5);
        if (!field("dec=").empty()) m.size = std::stoull(field("dec="));
        if (t.rfind("crc=0x", 0) == 0) m.crc = static_cast<uint32_t>(std::stoul(t.substr(6, 8), nullptr, 16));
        if (t.rfind("flags=", 0) == 0 && t.find("PASSWORD") != std::string::npos) m.encrypted = true;
        if (t.rfind("file_flags=", 0) == 0) m.hasCrc = t.find("CRC32") != std::string::npos;
        if (t.rfind("algo=", 0) == 0 || t.find(" algo=") != std::string::npos) m.encrypted = true;
        if (t.find("type=HARD_LINK") != std::string::npos || t.find("type=FILE_COPY") != std::string::npos)
            m.copyOf = field("destination=");
    }
    return out;
}

uint32_t CrcOf(TMemoryStream& s) {
    return rarcrc::Crc32(0, s.Bytes().data(), s.Bytes().size());
}

const char* const kCopyText = "it is a link to another member's data, which this reader does not follow";

bool HaveSecondReader() { return fs::exists(ModuleDir() + "/unrar-unarr"); }

TEST_F(RarReal, EveryMemberOfTheRarfileArchivesIsReadWithItsCrcOrRefusedByName) {
    if (!fs::exists(PeerDir() + "rarfile")) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    int archives = 0, read = 0, refused = 0;
    for (const auto& f : fs::directory_iterator(PeerDir() + "rarfile")) {
        const std::string path = f.path().string();
        if (f.path().extension() != ".rar") continue;
        std::vector<ExpMember> exp = ReadExp(path + ".exp");
        if (exp.empty()) continue;  // a later volume: read through its set's first
        SCOPED_TRACE(path);
        ++archives;
        std::map<std::string, const ExpMember*> byName;
        for (const ExpMember& m : exp) byName.emplace(m.name, &m);
        ui.shown.clear();
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        std::set<std::string> listed(rar.FileNames().begin(), rar.FileNames().end());
        std::set<std::string> seen;
        for (const ExpMember& m : exp) {
            if (m.kind == 'D' || !seen.insert(m.name).second) continue;
            SCOPED_TRACE(m.name);
            const ExpMember* data = &m;
            if (!m.copyOf.empty() && byName.count(m.copyOf)) data = byName[m.copyOf];
            const bool isListed = listed.count(m.name) > 0;
            TMemoryStream* s = isListed ? rar.Extract(m.name) : nullptr;
            if (s && (s->Size() > 0 || data->size == 0) && !m.encrypted) {
                EXPECT_EQ(static_cast<uint64_t>(s->Size()), data->size);
                if (data->hasCrc) {
                    EXPECT_EQ(CrcOf(*s), data->crc);
                }
                ++read;
                continue;
            }
            if (s && m.kind == 'L' && s->Size() == 0) continue;  // a link has no page of its own
            // Refused, and said why: the archive or the member is encrypted, or the member is
            // a copy of another.
            ++refused;
            if (!m.copyOf.empty()) {
                EXPECT_TRUE(Shown(ui, MemberNotShownText(m.name, kCopyText)));
            } else {
                EXPECT_TRUE(m.encrypted) << "only encrypted members and copies are refused here";
                EXPECT_TRUE(Shown(ui, "encrypted archives are not supported"));
            }
        }
        for (const ShownMessage& msg : ui.shown)
            EXPECT_TRUE(msg.text == "encrypted archives are not supported" || msg.text.find(kCopyText) != std::string::npos)
                << msg.text;
    }
    EXPECT_GE(archives, 20);
    EXPECT_GT(read, 40);
    EXPECT_GT(refused, 0);
}

// The three that libarchive refuses (solid, comments, RAR 2.0), member by member, by name.
TEST_F(RarReal, OldArchivesLibarchiveRefusesAreReadWhole) {
    if (!fs::exists(PeerDir() + "rarfile")) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    struct Case {
        const char* file;
        std::vector<std::string> names;
    } cases[] = {{"rar3-solid.rar", {"stest1.txt", "stest2.txt"}},
                 {"rar3-comment-plain.rar", {"file1.txt", "file2.txt"}},
                 {"rar202-comment-nopsw.rar", {"FILE1.TXT", "FILE2.TXT"}},
                 {"seektest.rar", {"stest1.txt", "stest2.txt"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = PeerDir() + "rarfile/" + c.file;
        std::map<std::string, ExpMember> exp;
        for (const ExpMember& m : ReadExp(path + ".exp")) exp.emplace(m.name, m);
        ui.shown.clear();
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        EXPECT_EQ(Names(rar.FileNames()), c.names);
        for (const std::string& name : c.names) {
            TMemoryStream* s = rar.Extract(name);
            ASSERT_NE(s, nullptr) << name;
            EXPECT_EQ(static_cast<uint64_t>(s->Size()), exp[name].size);
            EXPECT_EQ(CrcOf(*s), exp[name].crc);
        }
        EXPECT_TRUE(ui.shown.empty()) << ui.shown.front().text;
    }
}

// Valid archives whose member data libarchive cannot unpack (and a filter program that costs
// it a gigabyte), read by the second reader, with the CRC their headers state.
TEST_F(RarReal, OldArchivesWhoseDataLibarchiveCannotUnpackAreReadWhole) {
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    std::vector<std::string> files = {"rar_multi_lzss_blocks.rar", kSlowArchive};
    files.push_back("rar_ppmd_lzss_conversion.rar");
    const std::map<std::string, uint32_t> stated = {{"rar_multi_lzss_blocks.rar", 0x6ba21570u},
                                                    {"rar_ppmd_lzss_conversion.rar", 0xf72b4477u}};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string path = PeerDir() + "libarchive/" + file;
        if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
        const rarvol::VolumeScan scan = ScanOf(path);
        ASSERT_EQ(scan.parts.size(), 1u);
        const rarvol::Entry& e = scan.parts[0].entry;
        if (stated.count(file)) {
            EXPECT_EQ(e.crc, stated.at(file));
        }
        ui.shown.clear();
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        ASSERT_EQ(Names(rar.FileNames()), std::vector<std::string>{e.name});
        TMemoryStream* s = rar.Extract(e.name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(static_cast<uint64_t>(s->Size()), e.unpSize);
        EXPECT_EQ(CrcOf(*s), e.crc);
        for (const ShownMessage& m : ui.shown) ADD_FAILURE() << m.text;
    }
}

// A RAR 2.0 archive made on Unix: after its member an old-style owner block (0x77) and a
// recovery record (0x78, announced by main header flag 0x0040), whose CRC libarchive takes
// over its data and so refuses.
TEST_F(RarReal, OldBlocksAfterTheLastMemberAreNoDamage) {
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    using namespace rarw;
    const std::string data = Page(1, 5000);
    std::string out("Rar!\x1a\x07\x00", 7), rest;
    Put16(rest, 0), Put32(rest, 0);
    out += Block(0x73, 0x0040, rest);
    rest.clear();
    Put32(rest, static_cast<uint32_t>(data.size())), Put32(rest, static_cast<uint32_t>(data.size()));
    rest += '\x03';  // Unix
    Put32(rest, Crc(data)), Put32(rest, 0x2A216000);
    rest += '\x14', rest += '\x30';  // version 2.0, stored
    Put16(rest, 8), Put32(rest, 0100644);
    rest += "page.jpg";
    out += Block(0x74, 0x8000, rest) + data;
    rest.clear();
    Put32(rest, 0), Put16(rest, 0x0100), rest += '\x00';  // no data; owner sub-block, level 0
    Put16(rest, 4), Put16(rest, 4), rest += "rootroot";
    out += Block(0x77, 0x8000, rest);
    const std::string recovery(1024, '\x5A');
    rest.clear();
    Put32(rest, static_cast<uint32_t>(recovery.size())), rest += '\x01';
    Put16(rest, 2), Put32(rest, 3), rest += "Protect!";
    out += Block(0x78, 0x8000, rest) + recovery;
    const std::string path = dir.Write("unix20.rar", out);
    TUnRar rar(&g_owner);
    rar.SetFileName(path);
    ASSERT_EQ(Names(rar.FileNames()), std::vector<std::string>{"page.jpg"});
    EXPECT_EQ(Bytes(rar.Extract("page.jpg")), data);
    for (const ShownMessage& m : ui.shown) ADD_FAILURE() << m.text;
}

// Names a Unix host stored as UTF-8 without their Unicode form, through libarchive (plain)
// and through the second reader (solid); a name that is no UTF-8 keeps the legacy reading.
TEST_F(RarReal, UnixNamesInUtf8ReadAsUtf8ThroughBothReaders) {
    const std::string cyr = "\xd1\x83\xd0\xb8\xd0\xbe/\xd1\x81\xd1\x82\xd1\x80\xd0\xb0\xd0\xbd\xd0\xb8\xd1\x86\xd0\xb0.jpg";
    for (unsigned solid : {0x00u, 0x10u}) {
        SCOPED_TRACE(solid);
        if (solid && !HaveSecondReader()) continue;
        std::vector<RarMember> members = {{"a.jpg", Page(1, 300)},
                                          {cyr, Page(2, 400), false, solid},
                                          {"\xd0\x9a\xd0\xbd\xd0\xb8\xd0\xb3\xd0\xb0.jpg", Page(3, 500), false, solid}};
        const std::string path = WriteStoredRar(dir.File("u"), members, 0, true, dir.File(solid ? "us.rar" : "up.rar"))[0];
        ui.shown.clear();
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        EXPECT_EQ(Names(rar.FileNames()),
                  (std::vector<std::string>{"a.jpg", "\xd0\x9a\xd0\xbd\xd0\xb8\xd0\xb3\xd0\xb0.jpg", cyr}));
        EXPECT_EQ(Bytes(rar.Extract(cyr)), Page(2, 400));
        for (const ShownMessage& m : ui.shown) ADD_FAILURE() << m.text;
    }
}

TEST_F(RarReal, EncryptedMembersOfASolidArchiveGiveNoPage) {
    const std::string path = PeerDir() + "libarchive/rar4_solid_encrypted.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    TUnRar rar(&g_owner);
    rar.SetFileName(path);
    EXPECT_EQ(rar.FileNames().Count(), 0);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].text, "encrypted archives are not supported");
    EXPECT_TRUE(ui.passwordRequests.empty());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What one damaged archive came to: the members listed and read, and those named.
struct DamageTally {
    size_t listed = 0, named = 0, expected = 0;
};

// Every member our header walk finds is either listed (and then read with its CRC right, or
// named when read) or named as damaged at listing; nothing vanishes or changes its name
// without a word.
DamageTally CheckDamaged(TUnRar& rar, VolumeUi& ui, const std::string& path) {
    DamageTally t;
    const rarvol::VolumeScan scan = ScanOf(path);
    const std::string bytes = ReadFile(path);
    for (const rarvol::Part& p : scan.parts)
        if (!p.entry.dir || !p.entry.headerOk) ++t.expected;
    // A member whose data run past the file's end is told as cut short.
    const bool cut = !scan.info.cutName.empty() && !scan.info.cutDir;
    t.expected += cut;
    ui.shown.clear();
    rar.SetFileName(path);
    std::string cutText;
    for (const ShownMessage& m : ui.shown) {
        // One member named, or several counted (a few named).
        if (m.text.find("Its header is broken") != std::string::npos) ++t.named;
        if (m.text.find("Their headers are broken") != std::string::npos) t.named += std::stoul(m.text);
        if (cut && m.text.find("is cut short") != std::string::npos) cutText = m.text;
    }
    t.listed = static_cast<size_t>(rar.FileNames().Count());
    for (const std::string& name : rar.FileNames()) {
        SCOPED_TRACE(name);
        if (!cutText.empty() && cutText.find("The member " + ShownName(name) + " is cut short") != std::string::npos) continue;
        ui.shown.clear();
        TMemoryStream* s = rar.Extract(name);
        // A link (Unix attributes 0120000) has no page of its own.
        if (s && s->Size() == 0 && ui.shown.empty() && std::any_of(scan.parts.begin(), scan.parts.end(), [&](const rarvol::Part& p) {
                return p.entry.name == name && bytes.size() > static_cast<size_t>(p.entry.headerPos) + 31 &&
                       (static_cast<unsigned char>(bytes[static_cast<size_t>(p.entry.headerPos) + 29]) & 0xF0) == 0xA0;
            }))
            continue;
        if (s && (s->Size() > 0 || ui.shown.empty())) {
            // Its CRC is that of a header of the same name and size (names that are not ASCII
            // are read differently: size and CRC alone).
            const uint32_t crc = CrcOf(*s);
            bool matches = false;
            for (const rarvol::Part& p : scan.parts) {
                const rarvol::Entry& e = p.entry;
                const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
                if ((e.name == name || !ascii) && e.unpSize == static_cast<uint64_t>(s->Size()) && e.crc == crc) matches = true;
            }
            EXPECT_TRUE(matches) << "read with a CRC no header states";
            continue;
        }
        EXPECT_FALSE(ui.shown.empty()) << "refused without a word";
        if (!ui.shown.empty()) {
            EXPECT_NE(ui.shown[0].text.find(ShownName(name)), std::string::npos) << ui.shown[0].text;
        }
    }
    return t;
}

TEST_F(RarReal, AMemberWhoseHeaderIsDamagedIsNamedAndTheOthersKept) {
    const std::string path = PeerDir() + "rarfile/rar3-subdirs.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    // A reserved byte of the main header, so that libarchive refuses the archive, and a byte
    // of a member's header, which libunarr then lists with no name.
    std::string bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), 213u);
    bytes[15] = static_cast<char>(0xBC);
    bytes[213] = static_cast<char>(0x7C);
    const std::string changed = dir.Write("subdirs.rar", bytes);
    TUnRar rar(&g_owner);
    const DamageTally t = CheckDamaged(rar, ui, changed);
    EXPECT_EQ(t.expected, 4u);
    EXPECT_EQ(t.listed, 3u);
    EXPECT_EQ(t.named, 1u);
}

TEST_F(RarReal, DamagedOldArchivesNameEveryMemberTheyDoNotShow) {
    if (!fs::exists(PeerDir() + "rarfile")) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    size_t copies = 0, named = 0;
    for (const auto& f : fs::directory_iterator(PeerDir() + "rarfile")) {
        const std::string path = f.path().string(), file = f.path().filename().string();
        // Old single archives with no password: what is not shown is said member by member.
        if (f.path().extension() != ".rar" || file.rfind("rar5", 0) == 0 || file.find("vols") != std::string::npos ||
            file.find("psw") != std::string::npos)
            continue;
        const std::string bytes = ReadFile(path);
        if (ScanOf(path).info.format != 4) continue;
        for (unsigned seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(file + " seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            std::string changed = bytes;
            for (int k = 0; k < 3; ++k) {
                const size_t at = 7 + rng() % (changed.size() - 7);
                changed[at] = static_cast<char>(rng() & 0xFF);
            }
            const std::string copy = dir.Write("m" + std::to_string(seed) + "_" + file, changed);
            TUnRar rar(&g_owner);
            const DamageTally t = CheckDamaged(rar, ui, copy);
            ++copies;
            named += t.named;
            EXPECT_EQ(t.listed + t.named, t.expected) << "listed " << t.listed << " named " << t.named;
        }
    }
    EXPECT_GT(copies, 50u);
    EXPECT_GT(named, 0u);
    std::printf("%zu damaged copies: %zu members named as damaged\n", copies, named);
}

TEST_F(RarReal, AChangedByteInAnOldStoredArchiveIsCaughtByItsCrc) {
    const std::string path = PeerDir() + "rarfile/rar202-comment-nopsw.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    // FILE1.TXT is stored, its 7 bytes after its file comment at the header's end.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first member's data: 58 (its header's offset) + 66 (its header's length).
    ASSERT_GT(bytes.size(), 124u);
    bytes[124 + 3] = static_cast<char>(bytes[124 + 3] ^ 0x20);
    std::string changed = dir.Write("changed.rar", bytes);
    TUnRar rar(&g_owner);
    rar.SetFileName(changed);
    ASSERT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"FILE1.TXT", "FILE2.TXT"}));
    EXPECT_EQ(Bytes(rar.Extract("FILE1.TXT")), "");
    EXPECT_TRUE(Shown(ui, MemberDamagedText("FILE1.TXT", kCrcMismatchText))) << (ui.shown.empty() ? "" : ui.shown[0].text);
    ASSERT_NE(rar.Extract("FILE2.TXT"), nullptr);
}

// Sets a variable for the life of the test.
class Env {
public:
    Env(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~Env() { ::unsetenv(name_); }
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

private:
    const char* name_;
};

TEST_F(RarReal, ASecondReaderThatDiesHangsOrRunsOutIsThatArchivesFailureOnly) {
    const std::string path = PeerDir() + "rarfile/rar3-solid.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    const std::string crashed = "The unpacker of old rar archives crashed or answered wrongly on this archive";
    const std::string limit = "The unpacker of old rar archives went past its memory or time limit on this archive";
    struct Case {
        const char* hook;
        std::string message;
        bool listed;  // the hook strikes before the list is whole
    } cases[] = {{"abort", crashed, true},  {"hang", limit, true}, {"hog", limit, true},
                 {"overrun", crashed, true}, {"garbage", crashed, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        Env hook("VELLICOR_UNARR_TEST", c.hook);
        // Only the hang waits for the time limit; the rest must be told apart without it.
        Env wait("VELLICOR_UNARR_WAIT_MS", std::string(c.hook) == "hang" ? "500" : "20000");
        ui.shown.clear();
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        if (!c.listed) {
            EXPECT_EQ(rar.FileNames().Count(), 0);
            ASSERT_EQ(ui.shown.size(), 1u);
            EXPECT_EQ(ui.shown[0].text, c.message);
            continue;
        }
        ASSERT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"stest1.txt", "stest2.txt"}));
        EXPECT_EQ(Bytes(rar.Extract("stest2.txt")), "");
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].text, MemberNotShownText("stest2.txt", c.message));
        EXPECT_EQ(ui.shown[0].caption, path);
    }
    // The same archive reads whole once the child behaves.
    ui.shown.clear();
    TUnRar rar(&g_owner);
    rar.SetFileName(path);
    ASSERT_NE(rar.Extract("stest2.txt"), nullptr);
    EXPECT_TRUE(ui.shown.empty());
}

std::vector<std::string> TraceLines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST_F(RarReal, ASolidArchiveReadInOrderUnpacksEachMemberOnce) {
    const std::string path = PeerDir() + "rarfile/rar3-solid.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    const std::string trace = dir.File("trace");
    Env env("VELLICOR_UNARR_TRACE", trace);
    {
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        for (const std::string& name : rar.FileNames()) ASSERT_NE(rar.Extract(name), nullptr) << name;
    }
    // One start at the first member, then on from where it stands.
    EXPECT_EQ(TraceLines(trace), (std::vector<std::string>{"seek 0", "unpack 0", "unpack 1"}));
    fs::remove(trace);
    {
        // The first request is for the second member: the child walks to it from the first.
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        ASSERT_NE(rar.Extract("stest2.txt"), nullptr);
        // Backwards: the archive is opened anew (a new child), and starts over.
        ASSERT_NE(rar.Extract("stest1.txt"), nullptr);
    }
    EXPECT_EQ(TraceLines(trace), (std::vector<std::string>{"seek 0", "unpack 0", "unpack 1", "seek 0", "unpack 0"}));
    for (const ShownMessage& m : ui.shown) ADD_FAILURE() << m.text;
}

TEST_F(RarReal, ASolidArchiveReadForwardPastMembersNeverStartsOver) {
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    // A solid archive of stored pages (libarchive refuses it as solid), with a folder.
    std::vector<RarMember> members = {{"a.jpg", Page(1, 3000)},
                                      {"ch", "", true, 0x10},
                                      {"ch/b.jpg", Page(2, 5000), false, 0x10},
                                      {"ch/c.jpg", Page(3, 7000), false, 0x10},
                                      {"ch/d.jpg", Page(4, 9000), false, 0x10}};
    const std::string path = WriteStoredRar(dir.File("s"), members, 0, true, dir.File("s.cbr"))[0];
    const std::string trace = dir.File("trace");
    Env env("VELLICOR_UNARR_TRACE", trace);
    TUnRar rar(&g_owner);
    rar.SetFileName(path);
    ASSERT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"a.jpg", "ch/b.jpg", "ch/c.jpg", "ch/d.jpg"}));
    EXPECT_EQ(Bytes(rar.Extract("a.jpg")), Page(1, 3000));
    // Past b and c: each unpacked once on the way, from where the child stands.
    EXPECT_EQ(Bytes(rar.Extract("ch/d.jpg")), Page(4, 9000));
    EXPECT_EQ(TraceLines(trace), (std::vector<std::string>{"seek 0", "unpack 0", "unpack 1", "unpack 2", "unpack 3"}));
    EXPECT_TRUE(ui.shown.empty());
}

// A solid book of stored pages; the data of the page numbered `damaged` (from 1, 0 for none)
// has one byte changed.
std::vector<RarMember> SolidBook(TempDir& dir, int pages, int damaged, std::string& path) {
    std::vector<RarMember> members;
    for (int i = 1; i <= pages; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "page%03d.jpg", i);
        members.push_back({name, Page(i, 2000 + 37 * static_cast<size_t>(i)), false, i > 1 ? 0x10u : 0u});
    }
    path = WriteStoredRar(dir.File("book"), members, 0, true, dir.File("book.cbr"))[0];
    if (damaged > 0) {
        std::string bytes = ReadFileBytes(path);
        const size_t at = bytes.find(members[static_cast<size_t>(damaged - 1)].data);
        if (at == std::string::npos) return {};
        bytes[at + 1000] ^= 0x01;
        dir.Write("book.cbr", bytes);
    }
    return members;
}

// The unpacks the trace counts from `first` on, and the starts at the first member.
std::vector<std::string> Unpacks(int first, int last) {
    std::vector<std::string> lines;
    for (int i = first; i <= last; ++i) lines.push_back("unpack " + std::to_string(i));
    return lines;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One changed byte in page 30 of a solid book of 60: page 30 alone is lost, to its CRC, and
// said once; the pages after it are judged by their own CRCs, read on in order, walked past
// or read behind it, without starting over for each.
TEST_F(RarReal, ADamagedPageOfASolidBookCostsThatPageAlone) {
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    std::string path;
    const std::vector<RarMember> members = SolidBook(dir, 60, 30, path);
    ASSERT_EQ(members.size(), 60u);
    const std::string trace = dir.File("trace");
    Env env("VELLICOR_UNARR_TRACE", trace);
    {
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        ASSERT_EQ(rar.FileNames().Count(), 60);
        int read = 0;
        for (const RarMember& m : members) {
            const std::string got = Bytes(rar.Extract(m.name));
            read += got == m.data;
            if (m.name == "page030.jpg") {
                EXPECT_EQ(got, "");
            }
        }
        EXPECT_EQ(read, 59);
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].text, MemberDamagedText("page030.jpg", kCrcMismatchText));
    }
    EXPECT_EQ(TraceLines(trace), std::vector<std::string>{"seek 0"} + Unpacks(0, 59));
    fs::remove(trace);
    ui.shown.clear();
    {
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        // Past the damage on the way to the last page, then behind it: the second archive
        // kept open starts over, and the first stays where it is for the page after the last.
        EXPECT_EQ(Bytes(rar.Extract("page060.jpg")), members[59].data);
        EXPECT_EQ(Bytes(rar.Extract("page031.jpg")), members[30].data);
        EXPECT_EQ(Bytes(rar.Extract("page032.jpg")), members[31].data);
        EXPECT_TRUE(ui.shown.empty()) << ui.shown[0].text;
    }
    EXPECT_EQ(TraceLines(trace), std::vector<std::string>{"seek 0"} + Unpacks(0, 59) + std::vector<std::string>{"seek 0"} +
                                     Unpacks(0, 31));
}

// Where libunarr cannot go on (the compressed data of a solid archive's first member broken),
// the members after it are lost, each with its message (the page loader tells them as one).
TEST_F(RarReal, WhereASolidStreamBreaksTheMembersAfterItAreLost) {
    const std::string peer = PeerDir() + "rarfile/rar3-solid.rar";
    if (!fs::exists(peer)) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    std::string bytes = ReadFileBytes(peer);
    ASSERT_GT(bytes.size(), 70u);
    bytes[70] ^= 0x5a;  // in stest1.txt's data
    const std::string path = dir.Write("broken.rar", bytes);
    TUnRar rar(&g_owner);
    rar.SetFileName(path);
    ASSERT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"stest1.txt", "stest2.txt"}));
    EXPECT_EQ(Bytes(rar.Extract("stest1.txt")), "");
    EXPECT_EQ(Bytes(rar.Extract("stest2.txt")), "");
    ASSERT_EQ(ui.shown.size(), 2u);
    EXPECT_EQ(ui.shown[0].text, MemberDamagedText("stest1.txt", "Its data are broken (archive broken)."));
    EXPECT_EQ(ui.shown[1].text, MemberDamagedText("stest2.txt", "Its data are broken (archive broken)."));
}

// ---- Esc while a member is read ----

int g_passes = 0;
int g_stopAtPass = 0;
void StopAtPass() {
    if (++g_passes == g_stopAtPass) RequestStop();
}
// Lets the program go on whatever a test left behind.
struct StopReset {
    ~StopReset() { RequestStop(false); }
};

// A solid archive read through the second reader, its last member asked for first: the child
// walks past the members before it, and the reader lets its messages through once for each,
// so that Esc stops the walk at the next member instead of after the whole way.
TEST_F(RarReal, EscStopsTheSecondReadersWalkThroughASolidArchive) {
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    std::vector<RarMember> members = {{"a.jpg", Page(1, 3000)},
                                      {"b.jpg", Page(2, 5000), false, 0x10},
                                      {"c.jpg", Page(3, 7000), false, 0x10},
                                      {"d.jpg", Page(4, 9000), false, 0x10}};
    const std::string path = WriteStoredRar(dir.File("s"), members, 0, true, dir.File("s.cbr"))[0];
    const std::string trace = dir.File("trace");
    Env env("VELLICOR_UNARR_TRACE", trace);
    StopReset reset;
    TUnRar rar(&g_owner);
    rar.SetFileName(path);
    ui.processMessagesCalls = 0;
    EXPECT_EQ(Bytes(rar.Extract("d.jpg")), Page(4, 9000));
    EXPECT_GE(ui.processMessagesCalls, 4) << "a pass for each member walked past, and one for the data";
    EXPECT_EQ(TraceLines(trace), (std::vector<std::string>{"seek 0", "unpack 0", "unpack 1", "unpack 2", "unpack 3"}));

    TUnRar again(&g_owner);
    again.SetFileName(path);
    g_passes = 0;
    g_stopAtPass = 1;
    ui.onProcessMessages = StopAtPass;
    TMemoryStream* s = again.Extract("d.jpg");
    ui.onProcessMessages = nullptr;
    RequestStop(false);
    EXPECT_EQ(g_passes, 1) << "no pass after the one that saw the stop";
    EXPECT_TRUE(s == nullptr || s->Size() == 0);
    // The child runs ahead of the frames read, so how far it got is not fixed; it is gone,
    // and the member is read whole when asked again.
    EXPECT_EQ(Bytes(again.Extract("d.jpg")), Page(4, 9000));
    for (const ShownMessage& m : ui.shown) ADD_FAILURE() << m.text;
}

// ---- a helper that hangs, and one that cannot be started ----

// Whether the process runs (a zombie has ended).
bool Running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    const size_t close = std::getline(in, stat) ? stat.rfind(')') : std::string::npos;
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The helpers running whose parent is `parent`.
std::vector<pid_t> HelpersOf(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.find("(" RAR_UNPACKER_NAME ")") == std::string::npos) continue;
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        char state = 0;
        long ppid = 0;
        if (rest >> state >> ppid && state != 'Z' && ppid == parent) out.push_back(std::stoi(e.path().filename().string()));
    }
    return out;
}

std::chrono::steady_clock::time_point g_stoppedAt;
void StopAtPassNoted() {
    if (++g_passes == g_stopAtPass) {
        RequestStop();
        g_stoppedAt = std::chrono::steady_clock::now();
    }
}

// A helper that hangs while it lists (waited for at the first header, when the callback that
// lets messages through is set) or while it unpacks: the library waits in short slices with a
// pass through the messages between them, and ends the helper at once when told to stop.
TEST_F(RarReal, AHelperThatHangsLetsMessagesThroughAndIsEndedWhenTheReaderStops) {
    const std::string path = PeerDir() + "rarfile/rar3-solid.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    // No time limit ends these waits: only the stop does.
    Env wait("VELLICOR_UNARR_WAIT_MS", "600000");
    StopReset reset;
    for (const std::string hook : {"hang-list", "hang"}) {
        SCOPED_TRACE(hook);
        Env env("VELLICOR_UNARR_TEST", hook);
        TUnRar rar(&g_owner);
        ui.onProcessMessages = StopAtPassNoted;
        g_passes = 0;
        g_stopAtPass = hook == "hang" ? 0 : 10;
        rar.SetFileName(path);
        if (hook == "hang") {
            ASSERT_EQ(rar.FileNames().Count(), 2);
            g_passes = 0;
            g_stopAtPass = 10;
            TMemoryStream* s = rar.Extract("stest2.txt");
            EXPECT_TRUE(s == nullptr || s->Size() == 0);
        }
        const auto ended = std::chrono::steady_clock::now();
        ui.onProcessMessages = nullptr;
        RequestStop(false);
        EXPECT_EQ(rar.FileNames().Count(), hook == "hang" ? 2 : 0);
        EXPECT_EQ(g_passes, 10) << "passes while it waits, none after the stop";
        EXPECT_LT(ended - g_stoppedAt, std::chrono::seconds(10)) << "the stop ends the wait, not a time limit";
        EXPECT_TRUE(HelpersOf(::getpid()).empty()) << "the helper is gone with the stop";
        for (const ShownMessage& m : ui.shown) ADD_FAILURE() << m.text;
    }
}

int g_waitingFd = -1;
// Tells the test, once, that the reader has waited a while (five passes) on a helper asked
// for a member.
void TellWaiting() {
    if (g_waitingFd < 0 || ++g_passes < 5) return;
    (void)!::write(g_waitingFd, "w", 1);
    ::close(g_waitingFd);
    g_waitingFd = -1;
}

// A reader killed while its helper hangs takes the helper with it.
TEST_F(RarReal, AHelperEndsWithAReaderThatIsKilled) {
    const std::string path = PeerDir() + "rarfile/rar3-solid.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    Env hook("VELLICOR_UNARR_TEST", "hang");
    Env wait("VELLICOR_UNARR_WAIT_MS", "600000");
    int waiting[2];
    ASSERT_EQ(::pipe(waiting), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(waiting[0]);
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        g_waitingFd = waiting[1];
        g_passes = 0;
        ui.onProcessMessages = TellWaiting;
        rar.Extract("stest2.txt");
        ::_exit(1);
    }
    ::close(waiting[1]);
    pollfd pfd{waiting[0], POLLIN, 0};
    const bool asked = ::poll(&pfd, 1, 60000) == 1;
    ::close(waiting[0]);
    const std::vector<pid_t> helpers = HelpersOf(reader);
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    ASSERT_TRUE(asked) << "the reader never waited on its helper";
    ASSERT_EQ(helpers.size(), 1u);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Running(helpers[0]) && std::chrono::steady_clock::now() < until) ::usleep(10000);
    const bool left = Running(helpers[0]);
    if (left) ::kill(helpers[0], SIGKILL);
    EXPECT_FALSE(left) << "the helper outlived its reader";
}

// The helper missing beside the library, not executable, or whose libraries are missing: said
// so with its path, never blamed on the archive.
TEST_F(RarReal, AHelperThatCannotBeStartedIsNamedAndNotBlamedOnTheArchive) {
    const std::string path = PeerDir() + "rarfile/rar3-solid.rar";
    if (!fs::exists(path)) GTEST_SKIP() << "peer archives missing";
    if (!HaveSecondReader()) GTEST_SKIP() << "libunarr missing";
    const std::string lib = dir.File("libunrar.so"), helper = dir.File(RAR_UNPACKER_NAME);
    fs::copy_file(RealLibrary(), lib);
    const std::string text = "The unpacker of old rar archives " + helper + " is missing or cannot be started";
    struct Case {
        const char* what;
        const char* script;  // null: no file
        fs::perms perms;
    } cases[] = {{"missing", nullptr, fs::perms::none},
                 {"not executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write},
                 {"its libraries missing", "#!/bin/sh\nexit 127\n", fs::perms::owner_all}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(helper);
        if (c.script) {
            dir.Write(RAR_UNPACKER_NAME, c.script);
            fs::permissions(helper, c.perms);
        }
        TUnRar::UseLibrary(lib);
        ui.shown.clear();
        TUnRar rar(&g_owner);
        rar.SetFileName(path);
        EXPECT_EQ(rar.FileNames().Count(), 0);
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].text, text);
        EXPECT_EQ(ui.shown[0].caption, path);
        ui.shown.clear();
        EXPECT_EQ(rar.Extract("stest2.txt"), nullptr);
        ASSERT_EQ(ui.shown.size(), 1u);
        EXPECT_EQ(ui.shown[0].text, text) << "no member of it is damaged";
    }
}

// Esc is seen while messages are let through, at a callback: the library is stopped at that
// callback, the member is given up without a message (also one that would end as damaged),
// and the next read of it starts afresh. A stored member read straight from the file, and a
// compressed one that libarchive unpacks.
TEST_F(RarReal, EscStopsTheReadAtTheNextCallbackAndNothingIsShown) {
    const std::string big = Page(4, 5 * 256 * 1024 + 7);
    std::string stored = WriteStoredRar(dir.File("esc"), {{"a.jpg", Page(1, 100)}, {"big.jpg", big}})[0];
    struct Case {
        std::string archive, member;
        bool damaged;
    };
    std::vector<Case> cases = {{stored, "big.jpg", false}};
    // Unpacks to 20 MB: libarchive gets its data wrong, and the second reader reads it again.
    std::string lzss = PeerDataDir() + "rar_multi_lzss_blocks.rar";
    if (fs::exists(lzss)) cases.push_back({lzss, "multi_lzss_blocks_test.txt", false});
    StopReset reset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        TUnRar rar(&g_owner);
        rar.SetFileName(c.archive);
        ASSERT_GE(rar.FileNames().IndexOf(c.member), 0);
        ui.shown.clear();
        ui.processMessagesCalls = 0;
        std::string whole = Bytes(rar.Extract(c.member));
        const int passes = ui.processMessagesCalls;
        ASSERT_GT(passes, 4);
        EXPECT_EQ(ui.shown.size(), c.damaged ? 1u : 0u);
        if (c.archive == stored) {
            EXPECT_EQ(whole, big);
        } else {
            EXPECT_EQ(rarcrc::Crc32(0, whole.data(), whole.size()), 0x6ba21570u);
        }

        ui.shown.clear();
        g_passes = 0;
        g_stopAtPass = 3;
        ui.onProcessMessages = StopAtPass;
        TMemoryStream* s = rar.Extract(c.member);
        ui.onProcessMessages = nullptr;
        RequestStop(false);
        EXPECT_EQ(g_passes, 3) << "no callback after the one that saw the stop";
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->Size(), 0);
        EXPECT_TRUE(ui.shown.empty()) << ui.shown[0].text;

        ui.processMessagesCalls = 0;
        EXPECT_EQ(Bytes(rar.Extract(c.member)), whole);
        // The second reader is also waited for with messages let through, as often as the
        // machine's pace makes it: only libarchive's passes can be counted.
        if (c.archive == stored) EXPECT_EQ(ui.processMessagesCalls, passes);
        else EXPECT_GT(ui.processMessagesCalls, 4);
    }
}

// ---- the recording fake ----

class RarFake : public ::testing::Test {
protected:
    void SetUp() override {
        TUnRar::UseLibrary(FakeLibrary());
        handle_ = dlopen(FakeLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
        auto f = handle_ ? reinterpret_cast<FakeRarStateFunc>(dlsym(handle_, "FakeRar_State")) : nullptr;
        ASSERT_NE(f, nullptr);
        s = f();
        *s = FakeRarState{};
    }
    void TearDown() override {
        TUnRar::UseLibrary(TUnRar::kLibraryName);
        if (handle_) dlclose(handle_);
    }
    FakeRarState* s = nullptr;
    FakeUi ui;
    void* handle_ = nullptr;
};

TEST_F(RarFake, ThePasswordIsAskedOnceReusedAndForgottenWithTheArchive) {
    s->members = {{"a\\p1.jpg", 0, "one", 0, 64}, {"b/p2.jpg", 0, "two", 0, 64}};
    TUnRar rar(&g_owner);
    rar.SetFileName("/books/locked.rar");
    EXPECT_EQ(Names(rar.FileNames()), (std::vector<std::string>{"a/p1.jpg", "b/p2.jpg"}));
    EXPECT_EQ(s->modes, (std::vector<unsigned>{RAR_OM_LIST}));
    ui.passwords = {"sesame"};
    EXPECT_EQ(Bytes(rar.Extract("a/p1.jpg")), "one");
    EXPECT_EQ(Bytes(rar.Extract("b/p2.jpg")), "two");
    ASSERT_EQ(ui.passwordRequests.size(), 1u);
    EXPECT_EQ(ui.passwordRequests[0].caption, "Password protected archive");
    EXPECT_EQ(ui.passwordRequests[0].prompt, "Enter Password\na/p1.jpg\nin locked.rar") << "the member it is for";
    EXPECT_EQ(ui.passwordRequests[0].buttons, 1 << 1) << "OK and Cancel";
    ASSERT_EQ(s->passwordBuffers.size(), 2u);
    EXPECT_EQ(s->passwordBuffers[1].substr(0, 7), std::string("sesame\0", 7));
    EXPECT_EQ(s->callbackResults, (std::vector<int>{0, 0}));
    EXPECT_EQ(s->operations, (std::vector<std::string>{"skip a\\p1.jpg", "skip b/p2.jpg", "test a\\p1.jpg", "test b/p2.jpg"}))
        << "p2 is read on from p1";
    EXPECT_EQ(s->modes, (std::vector<unsigned>{RAR_OM_LIST, RAR_OM_EXTRACT}));
    EXPECT_EQ(s->opens, s->closes + 1) << "kept open for the next member";

    rar.SetFileName("/books/locked.rar");
    EXPECT_EQ(rar.Password(), "");
    ui.passwords = {"again"};
    rar.Extract("a/p1.jpg");
    EXPECT_EQ(ui.passwordRequests.size(), 2u);
}

TEST_F(RarFake, TheArchiveIsReadOnForwardAndOpenedAgainForAnythingElse) {
    s->members = {{"a/p.jpg", 0, "first p"}, {"q.jpg", 0, "q"}, {"r.jpg", 0, "r", ERAR_BAD_DATA},
                  {"b/p.jpg", 0, "second p"}, {"s.jpg", 0, "s"}, {"t.jpg", 0, "t"}, {"c.jpg", 0, "c", ERAR_BAD_CRC}};
    std::vector<std::string> ops;
    auto newOps = [&] {
        std::vector<std::string> out(s->operations.begin() + static_cast<long>(ops.size()), s->operations.end());
        ops = s->operations;
        return out;
    };
    using V = std::vector<std::string>;
    TUnRar rar(&g_owner);
    rar.SetFileName("book.cbr");
    newOps();
    struct Step {
        std::string member, bytes;
        V ops;
        int opens;  // opened again for this one
        int open;   // archives kept open after it
    } steps[] = {
        {"q.jpg", "q", {"skip a/p.jpg", "test q.jpg"}, 1, 1},
        {"s.jpg", "s", {"skip r.jpg", "skip b/p.jpg", "test s.jpg"}, 0, 1},
        // One behind: from the start, in a second archive kept open beside the first.
        {"a/p.jpg", "first p", {"test a/p.jpg"}, 1, 2},
        // The same page name in another folder is another member, read on to from the one
        // that stands before it.
        {"b/p.jpg", "second p", {"skip q.jpg", "skip r.jpg", "test b/p.jpg"}, 0, 2},
        // Both stand before it: the nearer one goes on.
        {"t.jpg", "t", {"test t.jpg"}, 0, 2},
        {"s.jpg", "s", {"test s.jpg"}, 0, 2},
        // A member that failed only its CRC leaves its archive where it stands.
        {"c.jpg", "", {"test c.jpg"}, 0, 2},
        // Behind both: the one used least recently starts over; any other failure closes it.
        {"r.jpg", "", {"skip a/p.jpg", "skip q.jpg", "test r.jpg"}, 1, 1},
        {"t.jpg", "t", {"skip a/p.jpg", "skip q.jpg", "skip r.jpg", "skip b/p.jpg", "skip s.jpg", "test t.jpg"}, 1, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.member);
        int opens = s->opens;
        EXPECT_EQ(Bytes(rar.Extract(step.member)), step.bytes);
        EXPECT_EQ(newOps(), step.ops);
        EXPECT_EQ(s->opens - opens, step.opens);
        EXPECT_EQ(s->opens - s->closes, step.open);
    }
    // A name not listed walks the whole archive from the start and closes it.
    EXPECT_EQ(rar.Extract("none.jpg"), nullptr);
    EXPECT_EQ(newOps().size(), s->members.size());
    EXPECT_EQ(s->opens, s->closes + 1);
    EXPECT_EQ(Bytes(rar.Extract("q.jpg")), "q");
    EXPECT_EQ(s->opens, s->closes + 2);
    rar.SetFileName("book.cbr");
    EXPECT_EQ(s->opens, s->closes) << "a new listing closes the archives kept open";
    EXPECT_EQ(Bytes(rar.Extract("q.jpg")), "q");
    TUnRar::UseLibrary(FakeLibrary());
    EXPECT_EQ(s->opens, s->closes) << "a library let go closes what it had open first";
    EXPECT_EQ(Bytes(rar.Extract("s.jpg")), "s");
}

TEST_F(RarFake, ThePasswordEndsInsideTheLibrarysBufferAndCancelStops) {
    s->members = {{"p1.jpg", 0, "data", 0, 4}};
    TUnRar rar(&g_owner);
    rar.SetFileName("x.rar");
    ui.passwords = {"longer than four"};
    EXPECT_EQ(Bytes(rar.Extract("p1.jpg")), "data");
    EXPECT_EQ(s->passwordBuffers.back(), std::string("lon\0", 4));

    rar.SetFileName("x.rar");
    ui.passwords.clear();  // Cancel
    TMemoryStream* st = rar.Extract("p1.jpg");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->Size(), 0);
    EXPECT_EQ(s->callbackResults.back(), -1);
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].text, "The member p1.jpg cannot be shown: Unknown error.") << "the library's code for the refusal";
    EXPECT_EQ(ui.shown[0].caption, "x.rar");
}

TEST_F(RarFake, EveryErrorCodeHasItsMessage) {
    struct Case {
        unsigned code;
        std::string text;
    } cases[] = {{ERAR_NO_MEMORY, "Not enough memory"},     {ERAR_BAD_DATA, "archive broken"},
                 {ERAR_BAD_ARCHIVE, "not a RAR archive"},   {ERAR_UNKNOWN_FORMAT, "Unknown archive format"},
                 {ERAR_EOPEN, "Cannot open /a/b.cbr"},      {ERAR_ECREATE, "File create error"},
                 {ERAR_ECLOSE, "File close error"},         {ERAR_EREAD, "Read error"},
                 {ERAR_EWRITE, "Write error"},              {ERAR_SMALL_BUF, "Unknown error"},
                 {ERAR_ENCRYPTED_UNSUPPORTED, "encrypted archives are not supported"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ui.shown.clear();
        *s = FakeRarState{};
        s->openResult = c.code;
        TUnRar rar(&g_owner);
        rar.SetFileName("/a/b.cbr");
        EXPECT_EQ(rar.Extract("p.jpg"), nullptr) << "an archive that does not open gives nothing";
        // Encryption is said of the archive: once per opening.
        ASSERT_EQ(ui.shown.size(), c.code == ERAR_ENCRYPTED_UNSUPPORTED ? 1u : 2u);
        EXPECT_EQ(ui.shown[0].text, c.text);
        EXPECT_EQ(ui.shown[0].caption, "/a/b.cbr");
        EXPECT_EQ(ui.shown[0].buttons, mbOK);
        EXPECT_EQ(s->closes, 0) << "nothing was opened";
    }
    // A failed member empties the stream; a failed skip or read ends the walk with one message.
    *s = FakeRarState{};
    s->members = {{"a.jpg", 0, "aaaa"}, {"b.jpg", 0, "bbbb", ERAR_BAD_DATA}, {"folder/", 0, ""}};
    s->endCode = ERAR_END_ARCHIVE;
    {
        TUnRar listed(&g_owner);
        listed.SetFileName("r.rar");
        EXPECT_EQ(Names(listed.FileNames()), (std::vector<std::string>{"a.jpg", "b.jpg"})) << "no empty name";
    }
    s->endCode = ERAR_BAD_DATA;
    ui.shown.clear();
    TUnRar rar(&g_owner);
    rar.SetFileName("r.rar");
    EXPECT_EQ(rar.FileNames().Count(), 0) << "a damaged archive offers no pages";
    ASSERT_EQ(ui.shown.size(), 1u);
    s->endCode = ERAR_END_ARCHIVE;
    rar.SetFileName("r.rar");
    EXPECT_EQ(Bytes(rar.Extract("a.jpg")), "aaaa");
    TMemoryStream* b = rar.Extract("b.jpg");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Size(), 0);
    EXPECT_EQ(ui.shown.back().text, "The member b.jpg is damaged and cannot be shown.\nIts data are broken (archive broken).");
}

TEST_F(RarFake, VolumeRequestsAskOnlyWhenTheLibraryAsks) {
    s->members = {{"p1.jpg", 0, "one", 0, 0, RAR_VOL_NOTIFY, "/v/set.part2.rar"},
                  {"p2.jpg", 0, "two", 0, 0, RAR_VOL_ASK, "/v/set.part3.rar"}};
    TUnRar rar(&g_owner);
    rar.SetFileName("/v/set.part1.rar");
    EXPECT_EQ(Bytes(rar.Extract("p1.jpg")), "one");
    EXPECT_TRUE(ui.shown.empty()) << "a report needs no answer";
    ui.answers = {mrOk};
    EXPECT_EQ(Bytes(rar.Extract("p2.jpg")), "two");
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_EQ(ui.shown[0].caption, "/v/set.part3.rar");
    ui.answers = {mrCancel};
    EXPECT_EQ(Bytes(rar.Extract("p2.jpg")), "");
    EXPECT_EQ(s->callbackResults, (std::vector<int>{0, 0, -1}));
    EXPECT_EQ(ui.shown.back().text, "Insert disk") << "after Cancel the question was the one word";
    EXPECT_EQ(ui.shown.size(), 2u);
}

TEST(RarLibrary, AMissingLibraryIsReportedOnceAndThenFailsQuietly) {
    FakeUi ui;
    TUnRar::UseLibrary("/nonexistent/libunrar.so");
    TUnRar rar(&g_owner);
    rar.SetFileName("/a/book.cbr");
    ASSERT_EQ(ui.shown.size(), 1u);
    EXPECT_NE(ui.shown[0].text.find("/nonexistent/libunrar.so"), std::string::npos);
    EXPECT_EQ(rar.FileNames().Count(), 0);
    EXPECT_EQ(rar.Extract("p.jpg"), nullptr);
    TUnRar other(&g_owner);
    other.SetFileName("/a/other.rar");
    EXPECT_EQ(ui.shown.size(), 1u);
    TUnRar::UseLibrary(TUnRar::kLibraryName);
}

// ---- room for a member, and the end of the program, through the fake ----

TMemoryStream* g_stream = nullptr;
const uint8_t* g_room = nullptr;
void NoteRoom() {
    if (!g_room) g_room = g_stream->Memory();
}

// Room for the header's size is made before the first data: a large member is never moved
// (copied) while it arrives.
TEST_F(RarFake, AMemberArrivesInRoomMadeForItsWholeSize) {
    std::string big = Page(5, (size_t(65) << 20) + 5);
    s->members = {{"a.jpg", 0, "small"}, {"big.jpg", 0, big}};
    TUnRar rar(&g_owner);
    rar.SetFileName("/books/big.rar");
    g_stream = rar.Extract("a.jpg");
    ASSERT_NE(g_stream, nullptr);
    g_room = nullptr;
    ui.onProcessMessages = NoteRoom;
    TMemoryStream* m = rar.Extract("big.jpg");
    ui.onProcessMessages = nullptr;
    ASSERT_EQ(m, g_stream);
    EXPECT_EQ(m->Memory(), g_room);
    EXPECT_EQ(Bytes(m), big);
}

// A password or volume the library asks for while the program ends is refused without a
// question, and the failure that follows is not reported.
TEST_F(RarFake, NothingIsAskedOrReportedOnceTheProgramIsEnding) {
    s->members = {{"p1.jpg", 0, "one", 0, 64}, {"p2.jpg", 0, "two", 0, 0, RAR_VOL_ASK, "/books/locked.r00"},
                  {"p3.jpg", 0, "three"}};
    TUnRar rar(&g_owner);
    rar.SetFileName("/books/locked.rar");
    ui.passwords = {"sesame"};
    StopReset reset;
    RequestStop();
    for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg"}) {
        TMemoryStream* m = rar.Extract(name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Size(), 0);
    }
    EXPECT_EQ(s->callbackResults, (std::vector<int>{-1, -1}));
    EXPECT_TRUE(ui.passwordRequests.empty());
    EXPECT_TRUE(ui.shown.empty());
    RequestStop(false);
    EXPECT_EQ(Bytes(rar.Extract("p3.jpg")), "three");
}

}  // namespace
}  // namespace vellicor::test
