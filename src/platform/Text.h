#pragma once
// String and file-name helpers. Names may hold bytes that are not UTF-8; case folding is ASCII only.
// File-name helpers treat both '/' and '\' as separators (archive members use either).
#include <cstdint>
#include <string>
#include <string_view>

namespace vellicor {

// <0, 0, >0, case-insensitive; "/" sorts before every other character, digit runs compare
// character by character (Chapter 10 before Chapter 2).
int AnsiCompareText(std::string_view a, std::string_view b);
int AnsiCompareStr(std::string_view a, std::string_view b);   // case-sensitive, bytewise
bool SameText(std::string_view a, std::string_view b);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
std::string Trim(std::string_view s);

inline bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }
std::string ExtractFileName(std::string_view path);   // after the last separator
std::string ExtractFilePath(std::string_view path);   // up to and including the last separator
std::string ExtractFileDir(std::string_view path);    // ExtractFilePath without the trailing separator
std::string ExtractFileExt(std::string_view path);    // ".ext" of the name part, or ""
std::string ChangeFileExt(std::string_view path, std::string_view ext);
std::string IncludeTrailingPathDelimiter(std::string_view path);  // adds '/'
std::string ExcludeTrailingPathDelimiter(std::string_view path);

bool FileExists(const std::string& path);       // a regular file (not a directory)
bool DirectoryExists(const std::string& path);
int64_t FileSize(const std::string& path);      // -1 when missing
std::string ExpandFileName(const std::string& path);  // absolute, without changing the working directory

std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int digits);   // upper case, zero padded
int StrToIntDef(std::string_view s, int def);

// Appends a code point below 0x10000 as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);

// A name as a message may show it: one longer than Most characters keeps its start and
// its end (a file's name) around an ellipsis.
std::string ShortenedName(std::string_view Name, size_t Most = 80);

// Text as a message shows it: control characters (C0, DEL, C1), line and paragraph separators
// and invisible format characters (bidirectional overrides, isolates and marks, zero-width
// characters, the rest of Unicode's Cf) are written out as \t, \n, \x01, \u202e, ..., and a
// byte that is no valid UTF-8 as \xNN, so that a hostile name can neither start a line nor
// turn or hide what follows it. KeepLineBreaks leaves '\n' and '\t' of a message's own text.
std::string EscapedForDisplay(std::string_view Text, bool KeepLineBreaks = false);

// Text files may be UTF-8 (with or without BOM) or a Windows code page: returns UTF-8.
std::string DecodeTextFile(std::string_view bytes);

}  // namespace vellicor
