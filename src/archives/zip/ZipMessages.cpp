// The component's message table and its formatting.
#include <string>
#include <unordered_map>
#include <vector>

#include "archives/zip/ZipComponent.h"
#include "archives/zip/ZipInternal.h"
#include "trace/Trace.h"

namespace vellicor {

namespace {

// Builds the message table on the first call, as a function-local static, and hands out the same
// map by reference from then on. Repeated lookups never rebuild it.
const std::unordered_map<int, const char*>& Table() {
    static const std::unordered_map<int, const char*> table = {
        {10101, "Fatal Error in ZipDLL.DLL: abort exception"},
        {10102, "Error - no zip file specified!"},
        {10103, "Requested memory not available"},
        {10104, "Error - passwords do NOT match\nPassword ignored"},
        {10105, "Copying: "},
        {10140, "Error while copying the SFX header"},
        {10141, "Rename is not implemented for a spanned zip file"},
        {10142, "Processing: "},
        {10143, " renamed to: "},
        {10144, "Date and time kept on encrypted entries whose password check depends on them: "},
        {10150, "Error - no add password given"},
        {10151, "Error - no extract password given"},
        {10152, "&Ok"},
        {10153, "&Cancel"},
        {10154, "Password"},
        {10155, "Enter Password "},
        {10156, "Confirm Password "},
        {10157, "Cancel all"},
        {10158, "Abort"},
        {10159, " for file: "},
        {10180, "Source archive is the same as the destination archive!"},
        {10181, "Overwrite file '%s' in '%s' ?"},
        {10182, "Copying a file from '%s' to '%s' failed"},
        {10183, "File '%s' is not present in '%s'!"},
        {10184, "Error while copying the SFX data"},
        {10185, "Destination zip archive could not be opened!"},
        {10201, "Seek error reading Zip archive!"},
        {10202, "Unknown error in List() function\n"},
        {10203, "Warning - Error in zip structure!"},
        {10204, "Warning - Garbage at the end of the zipfile!"},
        {10301, "Error - no files to zip!"},
        {10302, "Unattended action not possible without a password"},
        {10303, "AddFreshen or AddUpdate not possible on a spanned archive"},
        {10304, "Error %.1d occurred during Auto SFX creation."},
        {10305, "Error - your ZipDLL.dll can not use streams, please update to version >= 1.60"},
        {10306, "Input stream may not be set to the output stream"},
        {10307, "Wildcards are not allowed in Filename or file specification"},
        {10308, "Error - files cannot be added to a spanned archive"},
        {10401, "Error - no files selected for deletion"},
        {10501, "Fatal Error in UnzDLL.DLL: abort exception"},
        {10502, "Warning - Unattended Extract: possible not all files extracted"},
        {10503, "Error - your UnzDLL.dll can not use streams, please update to version >= 1.60"},
        {10601, "ZIP DLL Loaded"},
        {10602, "ZipDllExec function not found in ZIPDLL.DLL!"},
        {10603, "GetZipDllVersion function not found in ZIPDLL.DLL!"},
        {10604, "ZIPDLL.DLL not found!"},
        {10701, "UNZDLL Loaded!"},
        {10702, "UnzDllExec function not found in UNZDLL.DLL!"},
        {10703, "GetUnzDllVersion function not found in UNZDLL.DLL!"},
        {10704, "UNZDLL.DLL not found!"},
        {10801, "Error - On or more of the 4 property strings mentioned below exceeds 255 characters!"},
        {10802, "Error - ZIPSFX.BIN not found!"},
        {10803, "Error: input file is not a zip file"},
        {10901, "Error - no .EXE file specified"},
        {10902, "Error: input file is not an .EXE file"},
        {10903, "Error determining the type of SFX archive"},
        {11001, "Input file does not exist"},
        {11002, "Zip file could not be opened"},
        {11003, "Not a valid drive: %s"},
        {11004, "Drive %s is NOT defined"},
        {11005, "Volume label could not be set"},
        {11006, "Not enough memory to display MsgBox"},
        {11007, "User canceled operation"},
        {11008, "Seek error in input file"},
        {11009, "Creation of output file failed"},
        {11010, "Write error in output file"},
        {11011, "Error while reading the End Of Central Directory"},
        {11012, "Error while reading a local header"},
        {11013, "Error while reading a central header"},
        {11014, "A local header signature is wrong"},
        {11015, "A central header signature is wrong"},
        {11016, "Error while reading a local file name"},
        {11017, "Error while reading a central file name"},
        {11018, "Error while reading a local extra field"},
        {11019, "Error while reading a central extra field"},
        {11020, "Error while reading/writing a data descriptor area"},
        {11021, "Error while reading zipped data"},
        {11022, "Error while reading a file comment"},
        {11023, "Error while reading the archive comment"},
        {11024, "UnKnown error in function ReadSpan(), WriteSpan(), Rename() or CopyZippedFiles()\n"},
        {11025, "Unattended disk spanning not implemented"},
        {11026, "A local header not found in internal structure"},
        {11027, "Temporary file could not be created"},
        {11028, "Error while writing a local header"},
        {11029, "Error while writing a central header"},
        {11030, "Error while writing the End Of Central Directory"},
        {11031, "Error while reading a Extended Local signature"},
        {11032, "This disk has not enough free space available"},
        {11033, "Please insert last disk"},
        {11034, "Please insert disk volume %.1d of %.1d"},
        {11035, "\nin drive: %s"},
        {11036, "This archive is not a valid Zip archive"},
        {11037, "This is the first disk in a backup set,\nplease insert the last disk of this set"},
        {11038, "This is the %dth disk in a backup set,\nplease insert the last disk of this set"},
        {11039, "There is already a file %s\nDo you want to overwrite this file"},
        {11040, "ATTENTION: This is previous disk no %d!!!\nAre you sure you want to overwrite the contents"},
        {11041, "Error - Self extracting archives(.exe) can not be spanned"},
        {11042, "Error while copying a filename of a CEH structure"},
        {11043, "Seek error while skipping a EOC structure"},
        {11044, "Error while copying the zip archive comment"},
        {11045, "This is the first file in a backup set,\nplease choose the last file of this set"},
        {11046, "Please insert disk volume %.1d"},
        {11047, "Central directory"},
        {11048, "This archive needs the zip64 extensions, which are not supported"},
        {11049, "A volume of the set does not exist: %s"},
    };
    return table;
}

}  // namespace

// Text put in front of the number of a message that is missing from the table.
const char* const kMissingMessagePrefix =
    "ZipMsgxx.res is probably not linked to the executable\nMissing String ID is: ";

// Returns the table text for id, or defaultText when the id is not in the table. For example,
// 10152 gives "&Ok", while an unknown id such as 1 with default "x" gives "x".
std::string TZipComponent::LoadZipStr(int id, const std::string& defaultText) {
    VTRACE("TZipComponent::LoadZipStr");
    auto it = Table().find(id);
    // An entry whose text is empty counts as missing too. A caller that passes an empty default
    // can therefore read an empty result as "no message".
    if (it == Table().end() || !*it->second) return defaultText;
    return it->second;
}

// Fills the format places (%s, %d, %.1d and the like) of a message in order with the
// given texts. Places without an argument are left empty; the arguments are never read
// as formats, so a text cannot break the message.
std::string FormatZipStr(const std::string& format, const std::vector<std::string>& args) {
    VTRACE("FormatZipStr");
    std::string out;
    // Counts the format places met so far, including those that got no argument, so the n-th place
    // always takes args[n-1].
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // "%%" writes one '%' and uses no argument. Skipping the second '%' keeps it from starting
        // a place of its own.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Steps over precision, width and '-' made of '.', '-' and digits. For "%.1d", j stops on
        // the 'd'.
        size_t j = i + 1;
        while (j < format.size() && (format[j] == '.' || format[j] == '-' || (format[j] >= '0' && format[j] <= '9'))) ++j;
        // Only s, d, u and x end a place. Any other letter, such as "%c", or a '%' at the very end
        // copies the '%' as it stands, and the characters after it are copied on later turns of
        // the loop.
        if (j < format.size() && (format[j] == 's' || format[j] == 'd' || format[j] == 'u' || format[j] == 'x')) {
            // With fewer arguments than places, the later places come out empty. For example,
            // "Please insert disk volume %.1d of %.1d" with args {"3"} gives "Please insert disk
            // volume 3 of ".
            if (next < args.size()) out += args[next];
            ++next;
            // Moves i onto the conversion letter; the loop's ++i then resumes just after the whole
            // place.
            i = j;
        } else {
            out += c;
        }
    }
    return out;
}

// Builds the text an EZipComponent carries. The empty default lets a missing or empty table entry
// be detected here: it becomes kMissingMessagePrefix followed by the id, so id 99 ends in "Missing
// String ID is: 99". Otherwise the table text is formatted with args.
static std::string ExceptionText(int resId, const std::vector<std::string>& args) {
    std::string fmt = TZipComponent::LoadZipStr(resId, "");
    if (fmt.empty()) return kMissingMessagePrefix + std::to_string(resId);
    return FormatZipStr(fmt, args);
}

// The id-only form fills no places, and it is the one form whose display flag comes from the
// caller. Every other form sets DisplayMsg to true.
EZipComponent::EZipComponent(int resId, bool display)
    : std::runtime_error(ExceptionText(resId, {})), DisplayMsg(display), ResId(resId) {}
// The number is turned into decimal text and fills the first place. For example,
// EZipComponent(11046, 2) reads "Please insert disk volume 2".
EZipComponent::EZipComponent(int resId, int arg)
    : std::runtime_error(ExceptionText(resId, {std::to_string(arg)})), DisplayMsg(true), ResId(resId) {}
// One text fills the first place, as in 11003 "Not a valid drive: %s".
EZipComponent::EZipComponent(int resId, const std::string& arg)
    : std::runtime_error(ExceptionText(resId, {arg})), DisplayMsg(true), ResId(resId) {}
// Two texts fill the first two places in order. For example, 10181 with "a.txt" and "b.zip" reads
// "Overwrite file 'a.txt' in 'b.zip' ?".
EZipComponent::EZipComponent(int resId, const std::string& arg1, const std::string& arg2)
    : std::runtime_error(ExceptionText(resId, {arg1, arg2})), DisplayMsg(true), ResId(resId) {}

}  // namespace vellicor
