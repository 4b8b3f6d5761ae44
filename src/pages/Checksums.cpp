/*
 * Reads SFV, MD5 and PAR checksum lists into a table of expected digests, checks page bytes
 * against that table, and reports listed pages that were not found. AddChecksumFile refuses
 * repeated or oversized lists and passes each list to its reader; the readers add entries through
 * EntryFor, which keeps entries_ and the key-to-position map index_ in step. Keys join the
 * lower-cased archive, the folder and NormalizeName's form of the name, and the lookups build the
 * same key, so a name in a list resolves relative to the list's own folder. An entry's Warned flag
 * makes each listed page reported at most once. Clear empties the entries, the map and the record
 * of lists read.
 */
#include "pages/Checksums.h"

#include <zlib.h>

#include <algorithm>
#include <unordered_set>

#include "archives/MemberNames.h"
#include "pages/Utilsunit.h"
#include "platform/Text.h"
#include "platform/UiServices.h"
#include "trace/Trace.h"

namespace vellicor {

namespace {

// Bytes that are fed to a digest per call.
constexpr int64_t kBlockSize = 16384;
constexpr size_t kMaxLine = 511;      // a list line is considered up to this many characters
// Bytes of a PAR header: 8 magic bytes, the version at offset 8, and the table's offset and size
// at 64 and 72.
constexpr int64_t kParHeaderSize = 96;
// Each table entry starts with its own 8-byte size; the two 16-byte digests lie at 24 and 40, and
// the UTF-16 name starts at 56.
constexpr uint64_t kParEntryFixed = 56;  // entry fields before the name
// A header whose version field is at or above this value is refused.
constexpr uint32_t kParVersionLimit = 0x00020000;

const char* const kSfvFormatError = "incorrect sfv file format";
const char* const kMd5FormatError = "incorrect md5 file format";
const char* const kParFormatError = "incorrect PAR file format";
const char* const kParVersionError = "PAR file version mismatch";
const char* const kSfvMismatch = "SFV file checksum error";
const char* const kMd5Mismatch = "MD5 file checksum error";
const char* const kParMismatch = "PAR file checksum error";
const char* const kListTooLarge = "checksum file too large";
// No real list comes near this; a larger one is refused unread.
constexpr int64_t kMaxListSize = int64_t(16) << 20;
// The missing-files box names this many and counts the rest.
constexpr size_t kMaxMissingNamed = 30;

// Feeds the first size bytes of the stream to sink in blocks, from position 0, and
// leaves the stream at 0. Memory streams are read in place.
template <typename Sink>
void ForEachBlock(TStream& stream, int64_t size, Sink sink) {
    VTRACE("Checksums::ForEachBlock");
    // A memory stream is hashed from its buffer without copying; the count is clipped to both size
    // and the stream's length, and a negative size hashes nothing.
    if (auto* mem = dynamic_cast<TMemoryStream*>(&stream)) {
        int64_t total = std::min(std::max<int64_t>(size, 0), mem->Size());
        const uint8_t* p = mem->Memory();
        for (int64_t done = 0; done < total;) {
            int64_t n = std::min(kBlockSize, total - done);
            sink(p + done, static_cast<size_t>(n));
            done += n;
        }
    } else {
        std::vector<uint8_t> buffer(kBlockSize);
        stream.Seek(0, SeekOrigin::Begin);
        for (int64_t left = size; left > 0;) {
            int64_t n = stream.Read(buffer.data(), std::min(kBlockSize, left));
            // A short or failed read ends the feed, so a digest covers only the bytes that were
            // actually read.
            if (n <= 0) break;
            sink(buffer.data(), static_cast<size_t>(n));
            left -= n;
        }
    }
    // The position is reset on both paths, so callers may read the stream again from 0.
    stream.Seek(0, SeekOrigin::Begin);
}

uint32_t Get32(const uint8_t* p) {
    VTRACE("Checksums::Get32");
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Get64(const uint8_t* p) {
    VTRACE("Checksums::Get64");
    return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

// Returns the digit's value, or -1 for any character that is not hexadecimal.
int HexValue(char c) {
    VTRACE("Checksums::HexValue");
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls fn with each line of the stream from position 0 (cut at CR, LF or CRLF), decoded to
// UTF-8. Lines are read one at a time and only their head is kept: whatever lies past the
// 511 characters considered is never held in memory. fn returns false to stop.
template <typename Fn>
void ForEachLine(TStream& stream, Fn fn) {
    VTRACE("Checksums::ForEachLine");
    // 511 characters at up to 4 bytes each: 2044 raw bytes are kept, and the rest of a longer line
    // is dropped as it is read.
    constexpr size_t kKeep = kMaxLine * 4;  // raw bytes enough for 511 characters in any encoding
    std::vector<char> chunk(65536);
    std::string line;
    bool overlong = false, afterCR = false, first = true, stop = false;
    auto endLine = [&] {
        // A three-byte mark at the start of the first line only is removed before decoding.
        if (first && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first = false;
        // DecodeTextFile is given each line on its own; fn returning false stops both the byte
        // loop and the chunk loop.
        stop = !fn(DecodeTextFile(line));
        line.clear();
        overlong = false;
    };
    stream.Seek(0, SeekOrigin::Begin);
    bool any = false;
    for (int64_t n; !stop && (n = stream.Read(chunk.data(), static_cast<int64_t>(chunk.size()))) > 0;) {
        for (int64_t i = 0; i < n && !stop; ++i) {
            char c = chunk[static_cast<size_t>(i)];
            any = true;
            // The LF of a CRLF pair ends nothing, even when the pair is split across two chunks,
            // because afterCR carries over.
            if (c == '\n' && afterCR) {
                afterCR = false;
                continue;
            }
            afterCR = c == '\r';
            if (c == '\r' || c == '\n') {
                endLine();
            } else if (!overlong) {
                line += c;
                // Once the line reaches kKeep bytes, later characters are ignored until the line
                // ends.
                overlong = line.size() >= kKeep;
            }
        }
    }
    // A last line without a terminator is still delivered; an empty file calls fn with nothing.
    if (!stop && any && (!line.empty() || overlong)) endLine();
    stream.Seek(0, SeekOrigin::Begin);
}

std::string ListLine(const std::string& raw) {
    VTRACE("Checksums::ListLine");
    // Keeps the first kMaxLine bytes of the decoded line, then trims them.
    return Trim(std::string_view(raw).substr(0, kMaxLine));
}

std::string TrimRight(std::string_view s) {
    VTRACE("Checksums::TrimRight");
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return std::string(s);
}

// md5sum writes a name holding a backslash or a line break with a leading '\' on the line
// and the name escaped.
std::string UnescapeMd5Name(std::string_view s) {
    // A double backslash becomes one backslash, \n becomes a line feed and \r a carriage return; a
    // backslash before anything else is kept as it is.
    VTRACE("Checksums::UnescapeMd5Name");
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            if (n == '\\' || n == 'n' || n == 'r') {
                out += n == '\\' ? '\\' : n == 'n' ? '\n' : '\r';
                ++i;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Standard UTF-8 encoding: for example U+00E9 gives the bytes C3 A9. Callers only pass values up
// to U+10FFFF.
void AppendUtf8(std::string& out, uint32_t cp) {
    VTRACE("Checksums::AppendUtf8");
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE to UTF-8; a lone surrogate becomes U+FFFD; a NUL ends the name.
std::string Utf16LeToUtf8(const uint8_t* p, size_t units) {
    VTRACE("Checksums::Utf16LeToUtf8");
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = static_cast<uint32_t>(p[2 * i]) | static_cast<uint32_t>(p[2 * i + 1]) << 8;
        if (u == 0) break;
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t v = static_cast<uint32_t>(p[2 * i + 2]) | static_cast<uint32_t>(p[2 * i + 3]) << 8;
            if (v >= 0xDC00 && v <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        AppendUtf8(out, u);
    }
    return out;
}

// Offers OK and Cancel once per checksum file; true when reading is to stop.
bool FormatErrorStops(bool& shown, const char* caption, const std::string& fileName) {
    VTRACE("Checksums::FormatErrorStops");
    // After the first box for a list, further bad lines are skipped without a box and reading goes
    // on.
    if (shown) return false;
    shown = true;
    return ShowMessageBox(caption, EscapedForDisplay(fileName), mbOKCancel, TMsgKind::Warning) == mrCancel;
}

}  // namespace

uint32_t StreamCRC32(TStream& stream, int64_t size) {
    VTRACE("Checksums::StreamCRC32");
    // The running CRC starts from zlib's initial value and covers the first size bytes.
    uLong crc = crc32(0L, Z_NULL, 0);
    ForEachBlock(stream, size, [&](const uint8_t* p, size_t n) { crc = crc32(crc, p, static_cast<uInt>(n)); });
    return static_cast<uint32_t>(crc);
}

TMD5Digest StreamMD5(TStream& stream, int64_t size) {
    VTRACE("Checksums::StreamMD5");
    TMD5 md5;
    ForEachBlock(stream, size, [&](const uint8_t* p, size_t n) { md5.Update(p, n); });
    return md5.Final();
}

TCheckChecksums::TCheckChecksums() {
    VTRACE("TCheckChecksums::TCheckChecksums");
    // A sorted list that ignores duplicates, holding one key for each list that has been read
    // successfully.
    filesRead_.SetSorted(true);
    filesRead_.SetDuplicates(TDuplicates::dupIgnore);
}

TCheckChecksums::~TCheckChecksums() { VTRACE("TCheckChecksums::~TCheckChecksums"); }

void TCheckChecksums::Clear() {
    VTRACE("TCheckChecksums::Clear");
    entries_.clear();
    index_.clear();
    filesRead_.Clear();
}

// Keeps only the text after the last slash, backslash or colon, lower-cases it, and turns the
// listed characters into '_' with runs collapsed. For example, "C:\Scans\Page 01 (a).JPG" gives
// "page_01_a_.jpg".
std::string TCheckChecksums::NormalizeName(std::string_view fileName) {
    VTRACE("TCheckChecksums::NormalizeName");
    size_t start = fileName.find_last_of("/\\:");
    if (start != std::string_view::npos) fileName.remove_prefix(start + 1);
    static const std::string_view replaced = "/?<>\\:;*|[]=,*& +'-()#";
    std::string key;
    key.reserve(fileName.size());
    for (char c : LowerCase(fileName)) {
        if (replaced.find(c) != std::string_view::npos) c = '_';
        if (c == '_' && !key.empty() && key.back() == '_') continue;
        key += c;
    }
    return key;
}

// The folders of a path, lower case, "/" between them, without "." and empty parts.
static std::string FolderOf(std::string_view path) {
    // Every separator up to the last one closes a part: "./Scans\Part1/p.jpg" gives "scans/part1",
    // and a name with no separator gives "".
    size_t end = path.find_last_of("/\\");
    if (end == std::string_view::npos) return {};
    std::string folder;
    for (size_t i = 0; i <= end;) {
        size_t j = path.find_first_of("/\\", i);
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") folder += (folder.empty() ? "" : "/") + LowerCase(part);
        i = j + 1;
    }
    return folder;
}

std::string TCheckChecksums::ScopeOf(const std::string& archive, std::string_view fileName) {
    // A list at "sub/list.sfv" inside "A.rar" has the scope "a.rar|sub"; a list outside any
    // archive has a scope that begins with "|".
    return LowerCase(archive) + "|" + FolderOf(fileName);
}

std::string TCheckChecksums::KeyOf(const std::string& scope, std::string_view fileName) {
    // The name's own folders are appended to the scope's folder. With scope "a.rar|sub" the list
    // name "p.jpg" becomes "a.rar|sub|p.jpg", and a page "sub/p.jpg" looked up with scope "a.rar|"
    // builds the same key.
    std::string folder = FolderOf(fileName);
    std::string key = scope;
    if (!folder.empty()) key += (key.back() == '|' ? "" : "/") + folder;
    return key + "|" + NormalizeName(fileName);
}

TChecksumEntry* TCheckChecksums::Find(const std::string& archive, std::string_view fileName) {
    VTRACE("TCheckChecksums::Find");
    // A page is looked up from its archive's root, so the key matches only when the page's folder
    // equals the list's folder plus the folders named in the list.
    auto it = index_.find(KeyOf(LowerCase(archive) + "|", fileName));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

const TChecksumEntry* TCheckChecksums::FindEntry(std::string_view fileName, const std::string& archive) const {
    VTRACE("TCheckChecksums::FindEntry");
    return const_cast<TCheckChecksums*>(this)->Find(archive, fileName);
}

TChecksumEntry* TCheckChecksums::EntryFor(const std::string& scope, const std::string& name) {
    VTRACE("TCheckChecksums::EntryFor");
    // Returns the existing entry for the key or appends a new one; index_ records the new entry's
    // position before it is pushed, so the two stay in step.
    std::string key = KeyOf(scope, name);
    auto it = index_.find(key);
    if (it != index_.end()) return &entries_[it->second];
    index_.emplace(key, entries_.size());
    TChecksumEntry entry;
    entry.Key = std::move(key);
    entry.Name = ShownMemberPath(name);  // a list may name folders with either separator
    entries_.push_back(std::move(entry));
    return &entries_.back();
}

bool TCheckChecksums::AddChecksumFile(const std::string& fileName, TStream& stream, const std::string& archive) {
    VTRACE("TCheckChecksums::AddChecksumFile");
    VTRACE_STR("TCheckChecksums::AddChecksumFile fileName", fileName);
    // Lists in different archives, or outside any archive, are recorded separately even when their
    // names are the same.
    const std::string readKey = archive.empty() ? fileName : archive + "|" + fileName;
    // A list that has already been read is skipped, so its entries are not recorded a second time.
    if (filesRead_.IndexOf(readKey) >= 0) return false;
    if (!IsChecksumFile(fileName)) return false;
    // A list over 16 MB is refused with a box before any of it is read.
    if (stream.Size() > kMaxListSize) {
        RefuseTooLarge(fileName);
        return false;
    }
    // A list judges the pages of its own folder (and archive), named relative to it.
    const std::string scope = ScopeOf(archive, fileName);
    bool ok = false;
    // A name that passes IsChecksumFile but matches none of the three readers leaves ok false.
    if (IsSfvFile(fileName)) ok = ReadSFV(fileName, scope, stream);
    else if (IsMd5File(fileName)) ok = ReadMD5(fileName, scope, stream);
    else if (IsParFile(fileName)) ok = ReadPAR(fileName, scope, stream);
    // Only a successful read is recorded, so a list whose reading was cancelled can be read again
    // later.
    if (ok) filesRead_.Add(readKey);
    return ok;
}

// The same 16 MB limit for callers that have only a size to check.
bool TCheckChecksums::TooLarge(int64_t size) { return size > kMaxListSize; }

void TCheckChecksums::RefuseTooLarge(const std::string& fileName) {
    VTRACE("TCheckChecksums::RefuseTooLarge");
    ShowMessageBox(kListTooLarge, EscapedForDisplay(fileName), mbOK, TMsgKind::Warning);
}

bool TCheckChecksums::ReadSFV(const std::string& fileName, const std::string& scope, TStream& stream) {
    VTRACE("TCheckChecksums::ReadSFV");
    bool errorShown = false, stopped = false;
    ForEachLine(stream, [&](const std::string& raw) {
        std::string line = ListLine(raw);
        // Blank lines and lines that begin with ';' are skipped.
        if (line.empty() || line[0] == ';') return true;
        // The last space splits the line into name and CRC, so names may contain spaces.
        size_t space = line.rfind(' ');
        bool bad = space == std::string::npos;
        uint32_t crc = 0;
        if (!bad) {
            // Up to 8 digits are taken after the space; any other character among them makes the
            // line bad.
            std::string_view digits = std::string_view(line).substr(space + 1, 8);
            for (char c : digits) {
                int v = HexValue(c);
                if (v < 0) {
                    bad = true;
                    break;
                }
                crc = crc << 4 | static_cast<uint32_t>(v);
            }
        }
        if (bad) {
            stopped = FormatErrorStops(errorShown, kSfvFormatError, fileName);
            return !stopped;
        }
        // Non-image names are ignored without adding an entry.
        std::string name = TrimRight(std::string_view(line).substr(0, space));
        if (!IsImageFile(name)) return true;
        TChecksumEntry* entry = EntryFor(scope, name);
        // The first CRC listed for a name is kept, and later duplicates are ignored; the other
        // readers do the same.
        if (!entry->HasSFV) {
            entry->HasSFV = true;
            entry->SFVVal = crc;
        }
        return true;
    });
    // False only when the user cancelled at the format box.
    return !stopped;
}

bool TCheckChecksums::ReadMD5(const std::string& fileName, const std::string& scope, TStream& stream) {
    VTRACE("TCheckChecksums::ReadMD5");
    bool errorShown = false, stopped = false;
    ForEachLine(stream, [&](const std::string& raw) {
        std::string line = ListLine(raw);
        if (line.empty()) return true;
        std::string_view rest(line);
        // A leading backslash marks an escaped name, which is unescaped after the digest is split
        // off.
        const bool escaped = rest[0] == '\\';
        if (escaped) rest.remove_prefix(1);
        size_t space = rest.find(' ');
        // The digest is at most 32 digits, and a space or '*' (binary mode) follows its space.
        bool bad = space == std::string_view::npos || space > 32 || space + 1 >= rest.size() ||
                   (rest[space + 1] != ' ' && rest[space + 1] != '*');
        // For example, "abc *p.jpg" is accepted with space at 3 and name "p.jpg", but a digest
        // with no second space or '*' after it is bad.
        if (bad) {
            stopped = FormatErrorStops(errorShown, kMd5FormatError, fileName);
            return !stopped;
        }
        std::string name = escaped ? UnescapeMd5Name(rest.substr(space + 2)) : std::string(rest.substr(space + 2));
        if (!IsImageFile(name)) return true;
        // Shorter digests are padded with zeros on the left to 32 digits: "abc" becomes 29 zeros
        // followed by "abc".
        std::string field(32 - space, '0');
        field.append(rest.substr(0, space));
        TMD5Digest digest;
        for (size_t i = 0; i < digest.size(); ++i) {
            int hi = HexValue(field[2 * i]), lo = HexValue(field[2 * i + 1]);
            // A non-hexadecimal digit counts as 0 here instead of making the line bad.
            digest[i] = static_cast<uint8_t>(std::max(hi, 0) << 4 | std::max(lo, 0));
        }
        TChecksumEntry* entry = EntryFor(scope, name);
        if (!entry->HasMD5) {
            entry->HasMD5 = true;
            entry->MD5Val = digest;
        }
        return true;
    });
    return !stopped;
}

bool TCheckChecksums::ReadPAR(const std::string& fileName, const std::string& scope, TStream& stream) {
    VTRACE("TCheckChecksums::ReadPAR");
    // The first 8 bytes of the header must be these.
    static const uint8_t magic[8] = {'P', 'A', 'R', 0, 0, 0, 0, 0};
    uint8_t header[kParHeaderSize];
    stream.Seek(0, SeekOrigin::Begin);
    if (stream.Read(header, kParHeaderSize) != kParHeaderSize || !std::equal(magic, magic + 8, header)) {
        ShowMessageBox(kParFormatError, EscapedForDisplay(fileName), mbOK, TMsgKind::Warning);
        return false;
    }
    // Both failures show one box and give up on the whole file.
    if (Get32(header + 8) >= kParVersionLimit) {
        ShowMessageBox(kParVersionError, EscapedForDisplay(fileName), mbOK, TMsgKind::Warning);
        return false;
    }
    // Sizes come from the file: the table must lie wholly inside it.
    const uint64_t fileSize = static_cast<uint64_t>(std::max<int64_t>(stream.Size(), 0));
    const uint64_t tableOffset = Get64(header + 64), tableSize = Get64(header + 72);
    // The bounds test subtracts instead of adding, so a huge offset plus size cannot wrap around.
    if (tableOffset > fileSize || tableSize > fileSize - tableOffset) {
        ShowMessageBox(kParFormatError, EscapedForDisplay(fileName), mbOK, TMsgKind::Warning);
        return false;
    }
    std::vector<uint8_t> table(static_cast<size_t>(tableSize));
    // A failed seek or short read of the table gives up without a box.
    if (stream.Seek(static_cast<int64_t>(tableOffset), SeekOrigin::Begin) != static_cast<int64_t>(tableOffset) ||
        stream.Read(table.data(), static_cast<int64_t>(tableSize)) != static_cast<int64_t>(tableSize))
        return false;
    for (uint64_t pos = 0; pos < tableSize;) {
        const uint64_t left = tableSize - pos;
        const uint8_t* e = table.data() + pos;
        const uint64_t entrySize = left >= 8 ? Get64(e) : 0;
        // Each entry's size must cover the fixed fields and stay within the table; since every
        // size is at least 56 the walk always advances and ends.
        if (entrySize < kParEntryFixed || entrySize > left) {
            ShowMessageBox(kParFormatError, EscapedForDisplay(fileName), mbOK, TMsgKind::Warning);
            return false;
        }
        // The name runs to the end of the entry as UTF-16 units; a trailing odd byte is dropped.
        std::string name = Utf16LeToUtf8(e + kParEntryFixed, static_cast<size_t>((entrySize - kParEntryFixed) / 2));
        if (IsImageFile(name)) {
            TChecksumEntry* entry = EntryFor(scope, name);
            if (!entry->HasPAR) {
                entry->HasPAR = true;
                // Bytes 24 to 40 hold the digest that CheckFileChecksum compares with the page's
                // MD5.
                std::copy(e + 24, e + 40, entry->PARVal.begin());
                std::copy(e + 40, e + 56, entry->PAR16kVal.begin());
            }
        }
        pos += entrySize;
    }
    return true;
}

void TCheckChecksums::Report(TChecksumEntry& entry, const std::string& fileName, const char* caption,
                             TStringList* list) {
    VTRACE("TCheckChecksums::Report");
    // The entry is marked before reporting, so it is never reported again and CheckAllFilesPesent
    // skips it.
    entry.Warned = true;
    // With a list the name is collected and no box is shown.
    if (list) list->Add(fileName);
    else ShowMessageBox(caption, EscapedForDisplay(fileName), mbOK, TMsgKind::Warning);
}

void TCheckChecksums::CheckFileChecksum(const std::string& fileName, TStream& stream, int64_t size,
                                        TStringList* list, const std::string& archive) {
    VTRACE("TCheckChecksums::CheckFileChecksum");
    // Only image files are checked, and only against an entry that has not yet been reported.
    if (!IsImageFile(fileName)) return;
    TChecksumEntry* entry = Find(archive, fileName);
    if (!entry || entry->Warned) return;
    // Only one digest is compared, in the order SFV, then MD5, then PAR, even when an entry has
    // more than one.
    if (entry->HasSFV) {
        if (StreamCRC32(stream, size) != entry->SFVVal) Report(*entry, fileName, kSfvMismatch, list);
    } else if (entry->HasMD5) {
        if (StreamMD5(stream, size) != entry->MD5Val) Report(*entry, fileName, kMd5Mismatch, list);
    } else if (entry->HasPAR) {
        if (StreamMD5(stream, size) != entry->PARVal) Report(*entry, fileName, kParMismatch, list);
    }
    // The stream is left at 0 whether or not a digest was computed.
    stream.Seek(0, SeekOrigin::Begin);
}

void TCheckChecksums::CheckAllFilesPesent(const TStringList& names, TStringList* list) {
    VTRACE("TCheckChecksums::CheckAllFilesPesent");
    std::vector<std::pair<std::string, std::string>> present;
    // Names without an archive are matched as pages outside any archive.
    for (const auto& name : names) present.emplace_back(name, std::string());
    CheckAllFilesPesent(present, list);
}

void TCheckChecksums::CheckAllFilesPesent(const std::vector<std::pair<std::string, std::string>>& names, TStringList* list) {
    VTRACE("TCheckChecksums::CheckAllFilesPesent");
    // Nothing is reported until at least one list has been read.
    if (filesRead_.Count() == 0) return;
    std::unordered_set<std::string> present;
    // Each present page builds its key from its archive's root, just as Find does.
    for (const auto& [name, archive] : names) present.insert(KeyOf(LowerCase(archive) + "|", name));
    std::vector<std::string> missing;
    for (auto& entry : entries_) {
        // Entries already reported and pages that are present are skipped; every other entry is
        // marked and named once.
        if (entry.Warned || present.count(entry.Key)) continue;
        entry.Warned = true;
        if (list) list->Add(entry.Name);
        else missing.push_back(entry.Name);
    }
    if (list || missing.empty()) return;
    // A box of one line per name: the first few dozen are named, the rest counted.
    std::string text;
    // With 32 missing names the box lists 30 of them, each followed by a comma and line break, and
    // ends with "and 2 more".
    size_t named = std::min(missing.size(), kMaxMissingNamed);
    for (size_t i = 0; i < named; ++i) {
        text += EscapedForDisplay(missing[i]);
        if (i + 1 < missing.size()) text += ",\n";
    }
    if (named < missing.size()) text += "and " + std::to_string(missing.size() - named) + " more";
    ShowMessageBox(missing.size() == 1 ? "File missing from checksum list" : "Files missing from checksum list",
                   text, mbOK, TMsgKind::Warning);
}

}  // namespace vellicor
