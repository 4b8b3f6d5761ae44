#pragma once
// What the archive readers say of one member that cannot be shown: named, with why, in the
// same words whatever the archive's kind.
#include <string>

#include "platform/Text.h"

namespace vellicor {

// A member's or file's name as a message, a caption or a label shows it: control characters,
// line separators and invisible format characters escaped (\t, \n, \x01, \u2028, \u202e, ...),
// so that a hostile name cannot break the message's lines, turn or hide what follows it.
// Every message that names a member goes through here.
inline std::string ShownName(const std::string& Name) { return EscapedForDisplay(Name); }

// Its data are damaged; why (a sentence of its own) follows on the next line.
inline std::string MemberDamagedText(const std::string& Member, const std::string& Why) {
    return "The member " + ShownName(Member) + " is damaged and cannot be shown." + (Why.empty() ? "" : "\n" + Why);
}

// Anything else that keeps it from its page; why is a clause.
inline std::string MemberNotShownText(const std::string& Member, const std::string& Why) {
    return "The member " + ShownName(Member) + " cannot be shown: " + Why + ".";
}

// Why a member whose data fail their checksum is damaged (the second argument above).
inline const char* const kCrcMismatchText = "Its data do not match their checksum (CRC).";

// Said once of an archive that ends early (an interrupted download): Last is the last whole
// member before the break (in archive order; empty for none), Cut the member the break falls
// in (empty when it falls in a header).
inline std::string ArchiveEndsEarlyText(const std::string& Last, const std::string& Cut) {
    std::string text = Last.empty() ? "The archive ends early, before any whole member."
                                    : "The archive ends early, after the member " + ShownName(Last) + "; the members up to it are shown.";
    if (!Cut.empty()) text += "\nThe member " + ShownName(Cut) + " is cut short and cannot be shown.";
    return text;
}

}  // namespace vellicor
