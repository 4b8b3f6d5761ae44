#include <gtest/gtest.h>

#include "platform/StringList.h"
#include "platform/Text.h"

using namespace vellicor;

TEST(StringList, CommaTextQuotesWhatNeedsItAndSplitsOnUnquotedBlanks) {
    TStringList l;
    for (const char* s : {"plain", "with space", "a,b", "say \"hi\"", ""}) l.Add(s);
    EXPECT_EQ(l.CommaText(), "plain,\"with space\",\"a,b\",\"say \"\"hi\"\"\",");
    TStringList back;
    back.SetCommaText(l.CommaText());
    EXPECT_EQ(back.Items(), l.Items());
    back.SetCommaText("one two, three,,\"four five\"");
    EXPECT_EQ(back.Items(), (std::vector<std::string>{"one", "two", "three", "", "four five"}));
    back.SetCommaText("");
    EXPECT_EQ(back.Count(), 0);
}

TEST(StringList, SortedIgnoresDuplicatesCaseInsensitively) {
    TStringList l;
    l.SetSorted(true);
    EXPECT_GE(l.Add("b"), 0);
    EXPECT_GE(l.Add("A"), 0);
    EXPECT_EQ(l.Add("a"), -1);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"A", "b"}));
    EXPECT_EQ(l.IndexOf("B"), 1);
    l.SetDuplicates(TDuplicates::dupAccept);
    l.Add("a");
    EXPECT_EQ(l.Count(), 3);
}

TEST(Text, FileNamesCaseAndNumbers) {
    EXPECT_EQ(ExtractFileName("dir\\sub/page.JPG"), "page.JPG");  // both separators
    EXPECT_EQ(ExtractFilePath("dir\\sub/page.JPG"), "dir\\sub/");
    EXPECT_EQ(ExtractFileExt("dir.x/page"), "");
    EXPECT_EQ(ExtractFileExt("a/b.tar.gz"), ".gz");
    EXPECT_EQ(ChangeFileExt("a/b.jpeg", ".png"), "a/b.png");
    EXPECT_EQ(ExtractFileDir("/page.jpg"), "/");
    EXPECT_EQ(AnsiCompareText("ABC", "abc"), 0);
    EXPECT_LT(AnsiCompareText("ab", "abc"), 0);
    EXPECT_NE(AnsiCompareText("\xC4", "\xE4"), 0);  // no folding outside ASCII
    EXPECT_EQ(StrToIntDef(" 42 ", 0), 42);
    EXPECT_EQ(StrToIntDef("-7", 0), -7);
    EXPECT_EQ(StrToIntDef("4x", 9), 9);
    EXPECT_EQ(StrToIntDef("99999999999", 9), 9);
    EXPECT_EQ(IntToHex(11, 4), "000B");
}

TEST(Text, DecodesUtf8OrWindows1252) {
    EXPECT_EQ(DecodeTextFile("\xEF\xBB\xBFh\xC3\xA9"), "h\xC3\xA9");
    EXPECT_EQ(DecodeTextFile("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(DecodeTextFile("\xE2\x82"), "\xC3\xA2\xE2\x80\x9A");  // truncated UTF-8 is not UTF-8
}

namespace vellicor {
namespace {

// What a name in a message, caption or label may not do: start a line, turn or hide the text
// after it. Everything else (accents, other scripts, emoji) is shown as it is.
TEST(Text, EscapedForDisplayWritesOutWhatCouldBendAMessage) {
    EXPECT_EQ(EscapedForDisplay("p01.jpg \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), "p01.jpg \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
    EXPECT_EQ(EscapedForDisplay("a\tb\rc\nd\x01\x1f\x7f"), "a\\tb\\rc\\nd\\x01\\x1f\\x7f");
    EXPECT_EQ(EscapedForDisplay("a\tb\nc\r", true), "a\tb\nc\\r") << "a message's own lines stay";
    // Line and paragraph separators, NEL and the other C1 controls.
    EXPECT_EQ(EscapedForDisplay("p02\xE2\x80\xA8x\xE2\x80\xA9y\xC2\x85z\xC2\x80\xC2\x9F", true), "p02\\u2028x\\u2029y\\u0085z\\u0080\\u009f");
    // Bidirectional embeddings, overrides, isolates and marks; zero-width characters; the
    // rest of Cf, in and beyond the first plane.
    const std::pair<const char*, const char*> format[] = {
        {"\xE2\x80\xAA", "\\u202a"}, {"\xE2\x80\xAE", "\\u202e"}, {"\xE2\x81\xA6", "\\u2066"}, {"\xE2\x81\xA9", "\\u2069"},
        {"\xE2\x80\x8E", "\\u200e"}, {"\xE2\x80\x8F", "\\u200f"}, {"\xD8\x9C", "\\u061c"},   {"\xE2\x80\x8B", "\\u200b"},
        {"\xE2\x80\x8D", "\\u200d"}, {"\xE2\x81\xA0", "\\u2060"}, {"\xE2\x81\xA4", "\\u2064"}, {"\xEF\xBB\xBF", "\\ufeff"},
        {"\xC2\xAD", "\\u00ad"},     {"\xD8\x80", "\\u0600"},     {"\xEF\xBF\xB9", "\\ufff9"}, {"\xF3\xA0\x80\x81", "\\U000e0001"},
        {"\xF3\xA0\x81\xBF", "\\U000e007f"}, {"\xF0\x9D\x85\xB3", "\\U0001d173"},
    };
    for (const auto& [raw, shown] : format) EXPECT_EQ(EscapedForDisplay(std::string("a") + raw + "b"), std::string("a") + shown + "b") << shown;
    // Their neighbours are shown as they are.
    for (const char* kept : {"\xE2\x80\x90", "\xE2\x80\xAF", "\xE2\x81\xB0", "\xEF\xBF\xBC", "\xD8\x9B", "\xC2\xA0", "\xC2\xAE"})
        EXPECT_EQ(EscapedForDisplay(kept), kept);
    // Bytes that are no UTF-8: stray continuations, cut sequences, overlong forms,
    // surrogates and code points past U+10FFFF, each byte by itself; nothing read past the end.
    EXPECT_EQ(EscapedForDisplay("\x80x\xC3"), "\\x80x\\xc3");
    EXPECT_EQ(EscapedForDisplay("\xE2\x80"), "\\xe2\\x80");
    EXPECT_EQ(EscapedForDisplay("\xC0\xAF\xE0\x80\xAF"), "\\xc0\\xaf\\xe0\\x80\\xaf");
    EXPECT_EQ(EscapedForDisplay("\xED\xA0\x80"), "\\xed\\xa0\\x80");
    EXPECT_EQ(EscapedForDisplay("\xF4\x90\x80\x80\xF5\xFF"), "\\xf4\\x90\\x80\\x80\\xf5\\xff");
    EXPECT_EQ(EscapedForDisplay(std::string("a\0b", 3)), "a\\x00b");
    // Escaping twice changes nothing more: a box shown again from held messages reads the same.
    const std::string once = EscapedForDisplay("x\xE2\x80\xAEy\n\xFF");
    EXPECT_EQ(EscapedForDisplay(once), once);
}

}  // namespace
}  // namespace vellicor
