/*
 * Works out the kind of an archive from its leading bytes, falling back to its extension, then
 * lists and extracts its members through TUnArchive. Zip, rar and ace files go to one reader each,
 * kept in Readers_ at index type minus atZip. Tar files are read here with TTarArchive, which
 * records each member's header position and size while listing so that extraction can seek back to
 * it. SetFileName must come first: it drops the previous archive, picks the type, opens the file
 * and then calls ArchiveDirectoryReady, which fills FileNames_ and fires OnArchiveReady when there
 * are members. While a reader or the tar code runs, Busy_ makes SetFileName, Extract and
 * ArchiveDirectoryReady return at once.
 */
#include "archives/UnArchive.h"

#include <cstring>

#include "archives/AceIf.h"
#include "archives/MemberMessages.h"
#include "archives/MemberNames.h"
#include "archives/TarArchive.h"
#include "archives/UnArchiveZip.h"
#include "archives/Unrarif.h"
#include "archives/zip/ZipSpan.h"
#include "platform/Text.h"
#include "platform/UiServices.h"
#include "trace/Trace.h"

namespace vellicor {

namespace {

// The extension is lowercased before it is compared, so ".CBZ" matches ".cbz"; a and b must
// therefore be given in lowercase.
bool HasExtension(std::string_view FileName, const char* a, const char* b) {
    std::string ext = LowerCase(ExtractFileExt(FileName));
    return ext == a || ext == b;
}

// Fails when the seek lands anywhere but offset or fewer than length bytes can be read, so short
// files never match; length must fit the 16-byte buffer.
bool HasSignature(TFileStream& f, int64_t offset, const char* signature, size_t length) {
    char buf[16];
    if (f.Seek(offset, SeekOrigin::Begin) != offset) return false;
    return f.Read(buf, static_cast<int64_t>(length)) == static_cast<int64_t>(length) &&
           std::memcmp(buf, signature, length) == 0;
}

// Indexed by ArchiveType_ - atZip, so the order must follow atZip, atRar, atAce.
const char* const kReaderNameLabels[3] = {
    "TUnArchive::ArchiveDirectoryReady zde->FileName",
    "TUnArchive::ArchiveDirectoryReady UnRar->FileNames->Strings [x]",
    "TUnArchive::ArchiveDirectoryReady UnAce->FileNames->Strings [x]",
};

// A .tar or .cbt packed whole by a compressor: named, so that it is not taken for damage.
std::string CompressedTarKind(const std::string& FileName) {
    VTRACE("UnArchive::CompressedTarKind");
    TFileStream f;
    if (!f.Open(FileName, FileMode::OpenRead)) return "";
    if (HasSignature(f, 0, "\x1f\x8b", 2)) return "gzip";
    if (HasSignature(f, 0, "BZh", 3)) return "bzip2";
    // The literal is split so that the hex escape does not take the '7' as one more digit; the
    // explicit \0 is the sixth byte compared.
    if (HasSignature(f, 0, "\xfd" "7zXZ\0", 6)) return "xz";
    if (HasSignature(f, 0, "\x28\xb5\x2f\xfd", 4)) return "zstd";
    if (HasSignature(f, 0, "LZIP", 4)) return "lzip";
    if (HasSignature(f, 0, "\x1f\x9d", 2)) return "compress";
    return "";
}

}  // namespace

bool IsZipFile(std::string_view FileName) {
    VTRACE("UnArchive::IsZipFile");
    return HasExtension(FileName, ".zip", ".cbz");
}

bool IsRarFile(std::string_view FileName) {
    VTRACE("UnArchive::IsRarFile");
    return HasExtension(FileName, ".rar", ".cbr");
}

bool IsAceFile(std::string_view FileName) {
    VTRACE("UnArchive::IsAceFile");
    return HasExtension(FileName, ".ace", ".cba");
}

bool IsTarFile(std::string_view FileName) {
    VTRACE("UnArchive::IsTarFile");
    return HasExtension(FileName, ".tar", ".cbt");
}

// Judges by name only; the file is not opened.
bool IsArchiveFile(std::string_view FileName) {
    VTRACE("UnArchive::IsArchiveFile");
    return IsZipFile(FileName) || IsRarFile(FileName) || IsAceFile(FileName) || IsTarFile(FileName);
}

// Matches against the lowercased name, so ".TAR.Z" hits ".tar.z"; for example "Comic.TAR.GZ"
// becomes "comic.tar.gz" and yields "gzip". The name must be longer than the ending, so a file
// called just ".tgz" yields an empty string.
std::string CompressedTarPacker(std::string_view FileName) {
    VTRACE("UnArchive::CompressedTarPacker");
    static const std::pair<const char*, const char*> kEndings[] = {
        {".tar.gz", "gzip"},   {".tgz", "gzip"}, {".tar.bz2", "bzip2"}, {".tbz2", "bzip2"}, {".tar.xz", "xz"},
        {".txz", "xz"},        {".tar.zst", "zstd"}, {".tar.lz", "lzip"}, {".tar.z", "compress"},
    };
    const std::string name = LowerCase(ExtractFileName(FileName));
    for (const auto& [ending, packer] : kEndings) {
        const size_t n = std::strlen(ending);
        if (name.size() > n && name.compare(name.size() - n, n, ending) == 0) return packer;
    }
    return "";
}

std::string CompressedTarText(const std::string& Packer) {
    return "The archive is compressed with " + Packer + "; tar archives are read only uncompressed.";
}

// Returns an empty string unless the extension marks a numbered part. For "Book.Z03" the stem is
// "Book" and the last part is first taken as "Book.ZIP", matching the case of the part's letter;
// if that file is absent but "Book.zip" exists, the other case is used. The part number is parsed
// from the digits after the letter, so "03" gives 3, and non-numeric digits give 0.
std::string SplitZipPartNotice(const std::string& FileName) {
    VTRACE("UnArchive::SplitZipPartNotice");
    const std::string ext = ExtractFileExt(FileName);
    if (!DiskSpan::IsSplitPartExt(ext)) return "";
    const std::string stem = FileName.substr(0, FileName.size() - ext.size());
    std::string last = stem + (ext[1] == 'Z' ? ".ZIP" : ".zip");
    if (!FileExists(last) && FileExists(stem + (ext[1] == 'Z' ? ".zip" : ".ZIP"))) last = stem + (ext[1] == 'Z' ? ".zip" : ".ZIP");
    std::string text = ExtractFileName(FileName) + " is part " + std::to_string(StrToIntDef(ext.substr(2), 0)) +
                       " of the split zip set " + ExtractFileName(last) + ": please open its last part, " + last + ".";
    if (!FileExists(last)) text += "\nThat part is missing.";
    return text;
}

// Decides by content alone: an empty name or a file that cannot be opened gives atNone. The ace
// marker is looked for at byte 7 and the tar magic at byte 257, its place in a tar header.
TArchiveType CheckArchiveFileType(const std::string& FileName) {
    VTRACE("UnArchive::CheckArchiveFileType");
    TFileStream f;
    if (FileName.empty() || !f.Open(FileName, FileMode::OpenRead)) return atNone;
    if (HasSignature(f, 0, "PK\x03\x04", 4)) return atZip;
    if (HasSignature(f, 0, "Rar!\x1a\x07", 6)) return atRar;
    if (HasSignature(f, 7, "**ACE**", 7)) return atAce;
    if (HasSignature(f, 257, "ustar  ", 7) || HasSignature(f, 257, "GNUtar ", 7)) return atTar;
    return atNone;
}

// Tar and atNone get no reader, since tar is read by TUnArchive itself.
std::unique_ptr<TArchiveReader> CreateArchiveReader(TArchiveType Type, void* Owner) {
    VTRACE("UnArchive::CreateArchiveReader");
    switch (Type) {
        case atZip: return std::make_unique<TZipArchiveReader>(Owner);
        case atRar: return std::make_unique<TUnRar>(Owner);
        case atAce: return std::make_unique<TAceIf>(Owner);
        default:
            return nullptr;
    }
}

// Marks the front end busy while a reader runs, so that window messages let through by the
// reader cannot start a second archive operation; restores the previous state on exit.
class TUnArchive::BusyScope {
public:
    // The earlier Busy_ value is kept and put back, so a nested scope does not clear the flag an
    // outer scope set.
    explicit BusyScope(TUnArchive& a) : a_(a), was_(a.Busy_) { a_.Busy_ = true; }
    ~BusyScope() { a_.Busy_ = was_; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    TUnArchive& a_;
    bool was_;
};

TUnArchive::TUnArchive(void* Owner) : Owner(Owner) {
    VTRACE("TUnArchive::TUnArchive");
    // Relies on atZip, atRar and atAce being consecutive values, as do the bounds checks in
    // SetReader and Reader.
    for (TArchiveType t : {atZip, atRar, atAce}) Readers_[t - atZip] = CreateArchiveReader(t, Owner);
}

TUnArchive::~TUnArchive() { VTRACE("TUnArchive::~TUnArchive"); }

// Other types are ignored. A null reader makes SetFileName report that archives of that kind
// cannot be read.
void TUnArchive::SetReader(TArchiveType Type, std::unique_ptr<TArchiveReader> Reader) {
    VTRACE("TUnArchive::SetReader");
    if (Type >= atZip && Type <= atAce) Readers_[Type - atZip] = std::move(Reader);
}

// Gives nullptr for atTar and atNone, which is how callers tell the tar path apart.
TArchiveReader* TUnArchive::Reader(TArchiveType Type) const {
    return (Type >= atZip && Type <= atAce) ? Readers_[Type - atZip].get() : nullptr;
}

// The reader is found through ArchiveType_, so the type is cleared last. Tar itself is kept open
// here; SetFileName and ListTar reset it themselves.
void TUnArchive::TidyUpArchiveFile() {
    VTRACE("TUnArchive::TidyUpArchiveFile");
    if (TArchiveReader* reader = Reader(ArchiveType_)) reader->Close();
    if (TarStream) TarStream->Clear();
    ArchiveFileName_.clear();
    FileNames_.Clear();
    ArchiveType_ = atNone;
}

// Content wins over the name: a ".cbr" file that starts with a zip signature is read as zip. The
// extension is used only when no signature matched.
void TUnArchive::GetArchiveFileType(const std::string& FileName) {
    VTRACE("TUnArchive::GetArchiveFileType");
    ArchiveType_ = CheckArchiveFileType(FileName);
    if (ArchiveType_ != atNone) return;
    if (IsZipFile(FileName)) ArchiveType_ = atZip;
    else if (IsRarFile(FileName)) ArchiveType_ = atRar;
    else if (IsAceFile(FileName)) ArchiveType_ = atAce;
    else if (IsTarFile(FileName)) ArchiveType_ = atTar;
    VTRACE_INT("TUnArchive::GetArchiveFileType ArchiveType", ArchiveType_);
}

void TUnArchive::ReportFailure(const std::string& ArchiveName, const std::string& Text) {
    VTRACE("TUnArchive::ReportFailure");
    VTRACE_STR("TUnArchive::ReportFailure Text", Text);
    ShowMessageBox(ArchiveName, Text, mbOK, TMsgKind::Error);
}

void TUnArchive::SetFileName(const std::string& FileName) {
    VTRACE("TUnArchive::SetFileName");
    // A reader may let window messages through, and one of them could try to open another archive
    // while the current one is still being read.
    if (Busy_) {
        VTRACE_STR("TUnArchive::SetFileName refused while busy", FileName);
        return;
    }
    TidyUpArchiveFile();
    GetArchiveFileType(FileName);
    switch (ArchiveType_) {
        case atZip:
        case atRar:
        case atAce: {
            TArchiveReader* reader = Reader(ArchiveType_);
            // The slot is empty after SetReader was given nullptr.
            if (!reader) {
                TidyUpArchiveFile();
                ReportFailure(FileName, "Archives of this kind cannot be read.");
                return;
            }
            ArchiveFileName_ = FileName;
            {
                // Any ArchiveDirectoryReady call made while the reader works returns at once; the
                // listing is built once, below, after the scope ends.
                BusyScope busy(*this);
                reader->SetFileName(FileName);
            }
            // Fired after the reader has finished, so that whoever listens may extract or open
            // the next archive at once.
            ArchiveDirectoryReady(Owner);
            return;
        }
        case atTar: {
            // Checked before opening, so a packed tar is reported by its compressor rather than as
            // a damaged archive.
            const std::string packer = CompressedTarKind(FileName);
            if (!packer.empty()) {
                TidyUpArchiveFile();
                ReportFailure(FileName, CompressedTarText(packer));
                return;
            }
            ArchiveFileName_ = FileName;
            // The old tar is closed before the new one is opened, and Tar stays empty when the
            // constructor throws.
            Tar.reset();
            try {
                Tar = std::make_unique<TTarArchive>(FileName, FileMode::OpenRead);
            } catch (const ETarArchive& e) {
                TidyUpArchiveFile();
                ReportFailure(FileName, e.what());
                return;
            }
            // Made once and reused by every extraction.
            if (!TarStream) TarStream = std::make_unique<TMemoryStream>();
            TarStream->Clear();
            ArchiveDirectoryReady(Owner);
            return;
        }
        case atNone:
            ArchiveFileName_.clear();
            return;
    }
}

// Walks every header once, storing each member's name, header position and size at the same index
// in FileNames_, TarPositions and TarSizes, and gathers damage, sparse members and truncation into
// one message.
void TUnArchive::ListTar() {
    VTRACE("TUnArchive::ListTar");
    BusyScope busy(*this);
    std::string damage;
    int damageCount = 0;
    std::vector<std::string> sparse;
    int badChecksums = 0;
    std::string firstBadChecksum;
    bool endsEarly = false;
    std::string cutMember;
    try {
        TTarDirRec rec;
        Tar->Reset();
        while (Tar->FindNext(rec)) {
            if (rec.Sparse) {  // its data would be wrong bytes
                sparse.push_back(ShownMemberPath(rec.Name));
                continue;
            }
            // Listed all the same: its size led to the next header, so only its name or
            // dates may be wrong.
            if (!rec.ChecksumOK && ++badChecksums == 1)
                firstBadChecksum = "A header of the archive is damaged (wrong checksum) at byte " + std::to_string(rec.FilePos);
            // TarPositions grows in steps of 100 and TarPositionsCapacity_ holds its size: when
            // the 101st member arrives, Count is 100, so the capacity becomes 200. TarSizes is
            // kept the same length.
            if (FileNames_.Count() >= TarPositionsCapacity_) {
                TarPositionsCapacity_ += 100;
                TarPositions.resize(static_cast<size_t>(TarPositionsCapacity_));
            }
            FileNames_.Add(ShownMemberPath(rec.Name));
            TarPositions[static_cast<size_t>(FileNames_.Count() - 1)] = rec.FilePos;
            TarSizes.resize(TarPositions.size());
            TarSizes[static_cast<size_t>(FileNames_.Count() - 1)] = rec.Size;
            VTRACE_STR("TUnArchive::ArchiveDirectoryReady Tar->Name", rec.Name);
        }
        // The tar reader's first damage is preferred; bad checksums are only described when it
        // found none, but both kinds are counted.
        damage = Tar->DamageCount() > 0 ? Tar->FirstDamage() : firstBadChecksum;
        damageCount = Tar->DamageCount() + badChecksums;
        endsEarly = Tar->EndsEarly();
        cutMember = ShownMemberPath(Tar->CutMember());
        if (endsEarly) {
            // The cut is told as an archive that ends early; what else is wrong follows.
            --damageCount;
            // When the cut is the only damage the tar reader counted, what is left to describe is
            // the bad-checksum text, which may be empty. For example, one counted damage, a cut
            // and no bad checksums give a count of 0 and only the ends-early message.
            damage = Tar->DamageCount() > 1 ? Tar->FirstDamage() : firstBadChecksum;
        }
        Tar->Reset();
    } catch (const ETarArchive& e) {
        damage = e.what();  // what was listed before the failure stays
        damageCount = 1;
    }
    // A clean, complete archive with no sparse members reports nothing.
    if (damage.empty() && sparse.empty() && !endsEarly) return;
    // One message for everything wrong with the archive.
    std::string text;
    if (endsEarly) {
        // Members are listed in archive order: the last whole one comes before the cut one.
        int last = FileNames_.Count() - 1;
        // For members a, b, c with c cut, last steps back to b.
        if (last >= 0 && !cutMember.empty() && FileNames_[last] == cutMember) --last;
        text = ArchiveEndsEarlyText(last >= 0 ? FileNames_[last] : std::string(), cutMember);
    }
    if (!damage.empty()) {
        if (!text.empty()) text += "\n";
        text += FileNames_.Count() > 0 ? "The archive is damaged; its intact members are shown.\n"
                                       : "The archive is damaged and cannot be read.\n";
        text += damage;
        // A count of 3 adds "(and 2 more damaged places)".
        if (damageCount > 1) text += "\n(and " + std::to_string(damageCount - 1) + " more damaged places)";
    }
    if (!sparse.empty()) {
        if (!text.empty()) text += "\n";
        text += "Sparse members cannot be shown:";
        // At most 10 names are quoted; the rest are only counted.
        for (size_t i = 0; i < sparse.size() && i < 10; ++i) text += " \"" + ShownName(sparse[i]) + "\"";
        if (sparse.size() > 10) text += " and " + std::to_string(sparse.size() - 10) + " more";
    }
    // Copied because TidyUpArchiveFile below clears ArchiveFileName_.
    std::string name = ArchiveFileName_;
    // With nothing listed the archive is dropped entirely, so ArchiveType_ becomes atNone and
    // later extractions return nullptr.
    if (FileNames_.Count() == 0) {
        TidyUpArchiveFile();
        Tar.reset();
    }
    ReportFailure(name, text);
}

void TUnArchive::ArchiveDirectoryReady(void* Sender) {
    VTRACE("TUnArchive::ArchiveDirectoryReady");
    (void)Sender;
    // Calls made while a reader runs are ignored; SetFileName calls this again once the reader is
    // done.
    if (Busy_) return;
    FileNames_.Clear();
    switch (ArchiveType_) {
        case atZip:
        case atRar:
        case atAce:
            if (TArchiveReader* reader = Reader(ArchiveType_)) {
                for (const std::string& name : reader->FileNames()) {
                    FileNames_.Add(name);
                    VTRACE_STR(kReaderNameLabels[ArchiveType_ - atZip], name);
                }
            }
            break;
        case atTar:
            if (Tar) ListTar();
            break;
        case atNone:
            break;
    }
    // Listeners hear only of archives with at least one member.
    if (FileNames_.Count() > 0 && OnArchiveReady) OnArchiveReady(Owner);
}

// Looks up the member by its shown name, taking the first match when names repeat, and reads it
// into the shared TarStream, which the next extraction overwrites.
TMemoryStream* TUnArchive::ExtractTar(const std::string& FileName) {
    VTRACE("TUnArchive::ExtractTar");
    int index = -1;
    for (int i = 0; i < FileNames_.Count(); ++i)
        if (FileNames_[i] == FileName) {
            index = i;
            break;
        }
    if (index < 0 || !Tar || !TarStream) return nullptr;
    BusyScope busy(*this);
    TarStream->Reuse();
    try {
        int64_t current = 0, size = 0;
        Tar->GetFilePos(current, size);
        int64_t pos = TarPositions[static_cast<size_t>(index)];
        // Members taken in list order need no seek: the reader already stands there.
        if (pos != current || Tar->BytesToGo() != 0) {
            Tar->Reset();
            Tar->SetFilePos(pos);
        }
        TTarDirRec rec;
        // Guards against a stale position: the header found there must carry the requested name.
        if (!Tar->FindNext(rec) || ShownMemberPath(rec.Name) != FileName) {
            VTRACE_STR("TUnArchive::Extract", "Filename mismatch. Will not use this file.");
            return nullptr;
        }
        Tar->ReadFile(*TarStream);
    } catch (const ETarArchive& e) {
        VTRACE_STR("TUnArchive::Extract Error", e.what());
        // Partly read data is dropped so the stream never holds a broken member.
        TarStream->Clear();
        return nullptr;
    }
    // Rewound so the caller reads from the first byte.
    TarStream->SetPosition(0);
    return TarStream.get();
}

// Gives -1 for a name that is not listed or when no reader is set; for tar, the lookup stops at
// the end of TarSizes.
int64_t TUnArchive::MemberSize(const std::string& FileName) const {
    VTRACE("TUnArchive::MemberSize");
    if (ArchiveType_ == atTar) {
        for (int i = 0; i < FileNames_.Count() && static_cast<size_t>(i) < TarSizes.size(); ++i)
            if (FileNames_[i] == FileName) return TarSizes[static_cast<size_t>(i)];
        return -1;
    }
    TArchiveReader* reader = Reader(ArchiveType_);
    return reader ? reader->MemberSize(FileName) : -1;
}

// False for tar and atNone, which have no reader.
bool TUnArchive::FailureMayPass() const {
    TArchiveReader* reader = Reader(ArchiveType_);
    return reader && reader->FailureMayPass();
}

TMemoryStream* TUnArchive::Extract(const std::string& FileName) {
    VTRACE("TUnArchive::Extract");
    if (Busy_) {
        VTRACE_STR("TUnArchive::Extract refused while busy", FileName);
        return nullptr;
    }
    switch (ArchiveType_) {
        case atZip:
        case atRar:
        case atAce: {
            TArchiveReader* reader = Reader(ArchiveType_);
            if (!reader) return nullptr;
            TMemoryStream* s = nullptr;
            {
                BusyScope busy(*this);
                s = reader->Extract(FileName);
            }
            // Rewound here so every reader hands back a stream ready to read from the start.
            if (s) s->SetPosition(0);
            return s;
        }
        case atTar:
            return ExtractTar(FileName);
        case atNone:
            return nullptr;
    }
    return nullptr;
}

}  // namespace vellicor
