/*
 * Provides string, file-name, file-system and UTF-8 helpers for the rest of the program. Name
 * comparison and LowerCase walk UTF-8 with NextCodePoint and fold capitals with FoldCodePoint,
 * whose pairs keep their byte length, so LowerCase can rewrite bytes in place. File-name helpers
 * all find their split point through LastDelimiter, which accepts both '/' and '\'.
 * EscapedForDisplay decodes with DecodeUtf8At and writes control, C1 and format characters as
 * escapes. DecodeTextFile returns valid UTF-8 unchanged and otherwise maps each byte through
 * Windows-1252.
 */
#include "platform/Text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace vellicor {

// Folds only ASCII A to Z, by adding 32 ('A', 65, becomes 'a', 97); every other byte is returned
// as it is.
static inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

namespace {

// The lower-case letter of a capital in the Latin, Greek and Cyrillic blocks; any other code
// point stays. Each pair has the same UTF-8 length.
uint32_t FoldCodePoint(uint32_t c) {
    if (c < 0x80) return Fold(static_cast<unsigned char>(c));
    // Latin-1 capitals sit 0x20 below their lower case; one code point inside the run is left out
    // and stays as it is.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if (c == 0x178) return 0xFF;
    // In these runs each capital is even and its lower case is the next code point, so setting the
    // low bit folds a capital (0x100 to 0x101) and leaves a lower-case letter unchanged.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
    // Here the capital is odd and its lower case follows it: 0x139 becomes 0x13A, while an even
    // value, already lower case, stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    // This run lies 0x50 below its lower case: 0x400 becomes 0x450, still a two-byte sequence.
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

// The next code point of UTF-8 text at i, moving i past it; a byte that starts no valid
// sequence stands for itself (above every code point, so such names sort apart).
uint32_t NextCodePoint(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte's high bits: 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A continuation byte, or 0xF8 and above, gives 0 and falls through as one
    // invalid byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len > 1 && i + static_cast<size_t>(len) <= s.size()) {
        // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and
        // 0x07 for four.
        uint32_t cp = c & (0x7F >> len);
        bool ok = true;
        for (int k = 1; k < len && ok; ++k) {
            unsigned char t = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            ok = (t & 0xC0) == 0x80;
            cp = cp << 6 | (t & 0x3F);
        }
        // This is the smallest code point each length may carry. A smaller one is an overlong form
        // and is treated as invalid, as is anything above 0x10FFFF.
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && cp >= least[len] && cp <= 0x10FFFF) {
            i += static_cast<size_t>(len);
            return cp;
        }
    }
    // An invalid or cut-off sequence uses up one byte only, so the next byte is tried as a new
    // start.
    ++i;
    // 0x110000 + c keeps each invalid byte distinct and above every real code point; an ASCII byte
    // returns itself.
    return len == 1 ? c : 0x110000 + c;
}

}  // namespace

// The place of a code point in the name order: the folder separator before every other
// character, so that the pages of folder "Chapter 1" come before "Chapter 1-2.jpg" and
// "Chapter 10" beside it (archive members are listed with "/" whatever their archive stored).
static inline uint32_t NameRank(uint32_t c) { return c == '/' ? 0 : c + 1; }

// Compares folded code points one at a time, each ranked by NameRank; at the first difference the
// smaller rank sorts first, and when one name runs out the shorter one sorts first. For example,
// "Chapter 1/01.jpg" against "Chapter 1-2.jpg" meets '/' (rank 0) and '-' (rank 0x2E), so the
// folder's page comes first.
int AnsiCompareText(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        uint32_t x = NameRank(FoldCodePoint(NextCodePoint(a, i))), y = NameRank(FoldCodePoint(NextCodePoint(b, j)));
        if (x != y) return x < y ? -1 : 1;
    }
    bool aDone = i >= a.size(), bDone = j >= b.size();
    return aDone == bDone ? 0 : (aDone ? -1 : 1);
}

// Reduces the sign of std::string_view::compare to exactly -1, 0 or 1, matching AnsiCompareText.
int AnsiCompareStr(std::string_view a, std::string_view b) {
    int r = a.compare(b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// The size test rejects names of different byte length without walking them.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && AnsiCompareText(a, b) == 0; }

// Rewrites each foldable code point in place. Every fold keeps the UTF-8 length (a result below
// 0x80 came from ASCII, the others are two-byte), so the string never moves: 'Ä' (C3 84) becomes
// 'ä' (C3 A4).
std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (size_t i = 0; i < r.size();) {
        size_t start = i;
        uint32_t cp = NextCodePoint(r, i);
        uint32_t low = FoldCodePoint(cp);
        // Unchanged characters, invalid bytes included, are skipped.
        if (low == cp) continue;
        if (low < 0x80) {
            r[start] = static_cast<char>(low);
        } else {  // two bytes before and after
            r[start] = static_cast<char>(0xC0 | (low >> 6));
            r[start + 1] = static_cast<char>(0x80 | (low & 0x3F));
        }
    }
    return r;
}

// Only ASCII a to z change; every other byte, UTF-8 included, is left alone.
std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return r;
}

// Drops leading and trailing bytes up to ' ' (controls and space). UTF-8 bytes are all above 0x7F,
// so they are never trimmed. All-blank input gives an empty string.
std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

// Returns the index of the last '/' or '\', or npos when the path has none.
static size_t LastDelimiter(std::string_view p) {
    for (size_t i = p.size(); i > 0; --i)
        if (IsPathDelimiter(p[i - 1])) return i - 1;
    return std::string_view::npos;
}

std::string ExtractFileName(std::string_view path) {
    size_t i = LastDelimiter(path);
    return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string ExtractFilePath(std::string_view path) {
    size_t i = LastDelimiter(path);
    // Keeps the separator, so "a/b.jpg" gives "a/"; a path with no separator gives "".
    return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i + 1));
}

// A path with no separator gives ""; "a/b/c" gives "a/b".
std::string ExtractFileDir(std::string_view path) {
    size_t i = LastDelimiter(path);
    if (i == std::string_view::npos) return {};
    if (i == 0) return std::string(path.substr(0, 1));  // the root keeps its slash
    return std::string(path.substr(0, i));
}

std::string ExtractFileExt(std::string_view path) {
    size_t start = LastDelimiter(path);
    start = start == std::string_view::npos ? 0 : start + 1;
    // A dot before the last separator belongs to a folder, so "dir.d/name" has no extension. The
    // dot itself is returned: "x.tar.gz" gives ".gz".
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < start) return {};
    return std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    std::string cur = ExtractFileExt(path);
    // The current extension is cut from the end and ext is appended as given, dot included:
    // ("x.jpg", ".png") gives "x.png". A name without an extension simply gets ext added.
    return std::string(path.substr(0, path.size() - cur.size())) + std::string(ext);
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string r(path);
    // Either separator already at the end counts; an empty path becomes "/".
    if (r.empty() || !IsPathDelimiter(r.back())) r += '/';
    return r;
}

// Strips every trailing separator but never the first character, so "/" stays "/" and "a//"
// becomes "a".
std::string ExcludeTrailingPathDelimiter(std::string_view path) {
    std::string r(path);
    while (r.size() > 1 && IsPathDelimiter(r.back())) r.pop_back();
    return r;
}

// stat follows the path. The result is false for an empty path, a failed stat, or anything but a
// regular file.
bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    // Any path stat accepts, a directory included, gives its st_size.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// absolute joins a relative path to the working directory, and lexically_normal then removes "."
// and ".." by text alone, without resolving links. On error or empty input the path comes back
// unchanged.
std::string ExpandFileName(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return abs.lexically_normal().string();
}

std::string IntToStr(int64_t v) { return std::to_string(v); }

// Builds the digits from the lowest nibble up. digits is a minimum, so (0x1F, 4) gives "001F", a
// longer value is never cut, and zero gives "0".
std::string IntToHex(uint64_t v, int digits) {
    static const char* hex = "0123456789ABCDEF";
    std::string r;
    do {
        r.insert(r.begin(), hex[v & 15]);
        v >>= 4;
    } while (v != 0);
    while (static_cast<int>(r.size()) < digits) r.insert(r.begin(), '0');
    return r;
}

// Trims blanks and skips one leading '+', since from_chars takes only '-'. The whole rest must
// then be a number within 32-bit range; "12x", overflow or empty text give def.
int StrToIntDef(std::string_view s, int def) {
    std::string t = Trim(s);
    if (t.empty()) return def;
    const char* b = t.data();
    const char* e = b + t.size();
    if (*b == '+') ++b;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    if (ec != std::errc() || p != e || v < INT32_MIN || v > INT32_MAX) return def;
    return static_cast<int>(v);
}

// Checks each lead byte and that its continuation bytes follow it. 0xC0, 0xC1, 0xF5 and above, a
// lone continuation byte, or a sequence cut off at the end make the text invalid.
static bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        if (c < 0x80) n = 0;
        else if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if ((c & 0xF0) == 0xE0) n = 2;
        else if (c >= 0xF0 && c <= 0xF4) n = 3;
        else return false;
        if (i + n >= s.size() && n > 0) return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// Writes one byte below 0x80, two below 0x800, and three for everything from 0x800 up.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Unicode's format characters (category Cf) and its line and paragraph separators.
bool IsInvisibleFormat(uint32_t cp) {
    // Inclusive first-and-last pairs, scanned in order until one holds cp.
    static constexpr uint32_t kRanges[][2] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto& r : kRanges)
        if (cp >= r[0] && cp <= r[1]) return true;
    return false;
}

// The code point of a valid UTF-8 sequence at s[i] and its length; 0 for none.
size_t DecodeUtf8At(std::string_view s, size_t i, uint32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Lead bytes 0xC2 to 0xDF start two bytes, 0xE0 to 0xEF three, and 0xF0 to 0xF4 four; anything
    // else, 0xC0, 0xC1 and stray continuation bytes included, starts no sequence.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0) return 0;
    cp = c & (0x7Fu >> n);
    const uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    // Checked before any continuation byte is read, so a sequence cut off by the end returns 0
    // rather than reading past s.
    if (s.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, values beyond Unicode and surrogate halves are refused, so their bytes are
    // shown as \xNN.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string EscapedForDisplay(std::string_view Text, bool KeepLineBreaks) {
    static const char kHex[] = "0123456789abcdef";
    // Writes exactly digits lower-case hex digits, highest first.
    const auto hex = [&](std::string& out, uint32_t v, int digits) {
        for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 15];
    };
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size();) {
        uint32_t cp = 0;
        const size_t n = DecodeUtf8At(Text, i, cp);
        if (n == 0) {
            out += "\\x";
            hex(out, static_cast<unsigned char>(Text[i]), 2);
            ++i;
            continue;
        }
        // With KeepLineBreaks, '\n' and '\t' stay as they are; '\r' is escaped either way.
        if ((cp == '\n' || cp == '\t') && KeepLineBreaks) out += static_cast<char>(cp);
        else if (cp == '\t') out += "\\t";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\n') out += "\\n";
        else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            hex(out, cp, 2);
        } else if ((cp >= 0x80 && cp <= 0x9F) || IsInvisibleFormat(cp)) {
            out += cp > 0xFFFF ? "\\U" : "\\u";
            hex(out, cp, cp > 0xFFFF ? 8 : 4);
        } else {
            out.append(Text.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Keeps head characters, the ellipsis and tail characters, Most in all. With Most 5, "abcdefg"
// gets head 2 and tail 2 and becomes "ab…fg". A Most below 3 leaves the name whole.
std::string ShortenedName(std::string_view Name, size_t Most) {
    if (Most < 3) return std::string(Name);
    // Characters begin at every byte that is not a UTF-8 continuation byte.
    const auto starts = [&](size_t i) { return (static_cast<unsigned char>(Name[i]) & 0xC0) != 0x80; };
    const size_t tail = (Most - 1) / 2, head = Most - 1 - tail;
    size_t count = 0, headEnd = Name.size();
    // Counting stops once it passes Most, so a huge name is not walked to its end. headEnd records
    // the byte where character number head begins.
    for (size_t i = 0; i < Name.size() && count <= Most; ++i) {
        if (!starts(i)) continue;
        if (count == head) headEnd = i;
        ++count;
    }
    if (count <= Most) return std::string(Name);
    size_t tailStart = Name.size();
    // Walks back until tail character starts are passed, never into the kept head.
    for (size_t n = 0; n < tail && tailStart > headEnd;)
        if (starts(--tailStart)) ++n;
    return std::string(Name.substr(0, headEnd)) + "\xE2\x80\xA6" + std::string(Name.substr(tailStart));
}

// Drops a UTF-8 byte order mark first; text that is then valid UTF-8 is returned as is. Otherwise
// each byte is read as Windows-1252: ASCII stays, 0x80 to 0x9F go through the table, and 0xA0 to
// 0xFF keep their value as the code point, each written as UTF-8.
std::string DecodeTextFile(std::string_view bytes) {
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        bytes.remove_prefix(3);
    if (ValidUtf8(bytes)) return std::string(bytes);
    // Windows-1252; the five undefined bytes map to themselves as C1 controls.
    static const uint16_t high[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::string out;
    // Leaves room for growth, since every byte from 0x80 up becomes two or three bytes.
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char c : bytes) {
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0xA0) AppendUtf8(out, high[c - 0x80]);
        else AppendUtf8(out, c);
    }
    return out;
}

}  // namespace vellicor
