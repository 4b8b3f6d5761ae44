/*
 * Decodes a BMP that starts at the stream's current position into a 24-bit page, or leaves the
 * page cleared and names the reason in error. ReadBmp clears the page and runs one Reader.
 * Reader::Run reads the file header, ReadInfo checks the info header, and ReadPalette loads any
 * palette. The pixels then take one of two paths: run-length data is read whole and checked for
 * sparseness before DecodeRle, while plain and bit-field rows are read block by block in
 * DecodeRows. Between blocks LetMessagesThrough lets window messages run and stops the decode if
 * the page was resized or page work was stopped.
 */
#include "pages/BmpReader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/UiServices.h"
#include "trace/Trace.h"

namespace vellicor {

namespace {

// The compression field's values; ReadInfo refuses any other.
enum : uint32_t { kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3 };
// Above this many pixels a run-length page must write at least a sixteenth of them.
constexpr int64_t kSparseRlePixels = int64_t(1) << 25;

// Little-endian reads from buffers that the callers have already filled.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The header fields that the decode needs, taken from either header family; ReadInfo fills it once
// and the later steps only read it.
struct BmpInfo {
    uint32_t headerSize = 0;
    int width = 0;
    int height = 0;
    // Comes from a negative height in the larger headers; height is then kept positive, so rows
    // are counted the same way in both orders.
    bool topDown = false;
    int bpp = 0;
    uint32_t compression = kBiRgb;
    uint32_t sizeImage = 0;
    uint32_t colorsUsed = 0;
    uint32_t masks[3] = {0, 0, 0};  // red, green, blue
    // 3 for the 12-byte header and 4 otherwise; palette offsets and sizes are counted in these
    // units.
    int paletteEntrySize = 4;
};

// One colour channel of a bit-field pixel, scaled to 0..255.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint64_t max = 0;  // largest value of the field; 0 = no field

    // The mask must be one run of set bits. For example, 0x03E0 gives shift 5, field 0x1F and max
    // 31, while 0x05 gives field 5, and 5 & 6 = 4 refuses it. The field is widened to 64 bits so
    // that a full 0xFFFFFFFF mask plus one does not wrap to zero.
    bool Set(uint32_t m) {
        mask = m;
        if (m == 0) return true;
        shift = std::countr_zero(m);
        uint64_t field = static_cast<uint64_t>(m) >> shift;
        if ((field & (field + 1)) != 0) return false;  // not contiguous
        max = field;
        return true;
    }
    // Scales the field to 0..255 with rounding. A 5-bit value of 16 gives (16*255 + 15) / 31 =
    // 132. A channel with no mask gives 0.
    uint8_t operator()(uint32_t v) const {
        if (max == 0) return 0;
        uint64_t f = (v & mask) >> shift;
        return static_cast<uint8_t>((f * 255 + max / 2) / max);
    }
};

// Holds one decode's stream, target, header and tables; Run is its only entry point.
class Reader {
public:
    Reader(TStream& s, TBitmap& out, std::string* error) : s_(s), out_(out), error_(error) {}

    // Offsets are counted from base_, the stream's position on entry, and total_ is the bytes from
    // there to the end, so every read is bounded by total_.
    bool Run() {
        base_ = s_.Position();
        int64_t size = s_.Size();
        if (base_ < 0 || size < base_) return Fail("unreadable stream");
        total_ = size - base_;
        uint8_t fh[14];
        // The 14-byte file header: the two signature letters, then at offset 10 the pixel data's
        // offset, where 0 means it is worked out from the palette.
        if (!ReadAt(0, fh, sizeof fh)) return Fail("file header missing");
        if (fh[0] != 'B' || fh[1] != 'M') return Fail("not a bitmap file");
        uint32_t offBits = Le32(fh + 10);
        if (!ReadInfo()) return false;

        // A 40-byte header with bit fields is followed by its three 4-byte masks, and only after
        // them does the palette start.
        int64_t paletteStart = 14 + static_cast<int64_t>(info_.headerSize);
        if (info_.headerSize == 40 && info_.compression == kBiBitfields) paletteStart += 12;
        if (paletteStart > total_) return Fail("header truncated");

        // Palette entries the header asks for; for more than 8 bits only an optimisation
        // table that is skipped.
        int64_t fileEntries = info_.colorsUsed;
        // For up to 8 bits a colour count of 0 means the full table, for example 16 entries at 4
        // bits; the 12-byte header has no count field and always takes the full table.
        if (info_.bpp <= 8) {
            int64_t full = int64_t(1) << info_.bpp;
            if (info_.headerSize == 12 || fileEntries == 0) fileEntries = full;
        }
        int64_t dataOffset;
        // A stated offset must lie between the palette's start and the file's end. Without one,
        // the data is taken to follow the palette: 14 + 40 + 256*4 = 1078 for an 8-bit page with a
        // 40-byte header.
        if (offBits != 0) {
            dataOffset = offBits;
            if (dataOffset < paletteStart || dataOffset > total_) return Fail("pixel data offset out of range");
        } else {
            // The palette size is compared by division, so a huge colour count cannot overflow the
            // product.
            if (fileEntries > (total_ - paletteStart) / info_.paletteEntrySize) return Fail("palette truncated");
            dataOffset = paletteStart + fileEntries * info_.paletteEntrySize;
        }
        // Reads only as much palette as fits before the pixel data; entries that are not read stay
        // zero.
        if (info_.bpp <= 8 && !ReadPalette(paletteStart, dataOffset, fileEntries)) return false;

        int64_t available = total_ - dataOffset;
        bool rle = info_.compression == kBiRle4 || info_.compression == kBiRle8;
        std::vector<uint8_t> rleData;
        if (rle) {
            // A sizeImage of 0 means the data runs to the end of the file.
            int64_t length = info_.sizeImage ? info_.sizeImage : available;
            if (length > available) return Fail("pixel data truncated");
            if (!Allocate(rleData, length) || !ReadAt(dataOffset, rleData.data(), length))
                return Fail("pixel data unreadable");
            // A few bytes that skip or end early cannot honestly fill a huge page: refuse it
            // rather than spend a gigabyte on palette entry 0.
            const int64_t pixels = static_cast<int64_t>(info_.width) * info_.height;
            // For example, an 8000 by 6000 page is 48,000,000 pixels, which is over 2^25, so its
            // data must write at least 3,000,000 of them.
            if (pixels > kSparseRlePixels && RlePixels(rleData) < pixels / 16)
                return Fail("run-length data covers too little of a large page");
        } else {
            int64_t rowBits = static_cast<int64_t>(info_.width) * info_.bpp;
            // Rows are padded to 4 bytes: 3 pixels at 24 bits make 72 bits, so the stride is 12
            // bytes.
            srcStride_ = ((rowBits + 31) / 32) * 4;
            // The last row's padding may be missing.
            int64_t needed = srcStride_ * (info_.height - 1) + (rowBits + 7) / 8;
            // Only the used bytes of the last row are needed, so in that example the last row
            // needs 9 bytes rather than 12.
            if (needed > available) return Fail("pixel data truncated");
        }

        // Every row is written below (rows the run-length data skips get palette entry 0):
        // the page is not cleared first.
        if (!out_.SetSizeForOverwrite(info_.width, info_.height, TPixelFormat::pf24bit)) return Fail("bitmap too large");
        // On success every pixel has been written; a failed decode leaves the page cleared.
        bool ok = rle ? DecodeRle(rleData) : DecodeRows(dataOffset);
        if (!ok) out_.Clear();
        return ok;
    }

private:
    // Every failure goes through here, so the page is always empty after a false return and error
    // holds the reason.
    bool Fail(const char* why) {
        VTRACE_STR("ReadBmp Error", why);
        if (error_) *error_ = why;
        out_.Clear();
        return false;
    }

    // Refuses any range outside [0, total_] before seeking, so a bad header offset can never read
    // past the bitmap's bytes.
    bool ReadAt(int64_t offset, void* buffer, int64_t count) {
        if (offset < 0 || count < 0 || offset > total_ || count > total_ - offset) return false;
        // A seek that lands anywhere but the asked-for position counts as a failed read.
        if (s_.Seek(base_ + offset, SeekOrigin::Begin) != base_ + offset) return false;
        return s_.ReadBuffer(buffer, count);
    }

    // Turns an allocation failure into false, so an oversized request becomes an ordinary error
    // rather than an exception.
    static bool Allocate(std::vector<uint8_t>& v, int64_t size) {
        try {
            v.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    bool ReadInfo() {
        uint8_t h[124] = {};
        // The header's first 4 bytes give its size; only the six sizes listed next are accepted,
        // and the largest of them is 124, which fits the buffer.
        if (!ReadAt(14, h, 4)) return Fail("bitmap header missing");
        uint32_t hs = Le32(h);
        if (hs != 12 && hs != 40 && hs != 52 && hs != 56 && hs != 108 && hs != 124)
            return Fail("unsupported bitmap header");
        if (!ReadAt(14, h, hs)) return Fail("bitmap header truncated");
        info_.headerSize = hs;
        // Compression is left as plain RGB here, so the compression checks below apply only to the
        // larger headers.
        if (hs == 12) {
            // OS/2 core header: unsigned 16-bit sizes, always bottom-up, 3-byte palette entries.
            info_.width = Le16(h + 4);
            info_.height = Le16(h + 6);
            info_.bpp = Le16(h + 10);
            info_.paletteEntrySize = 3;
            if (info_.bpp != 1 && info_.bpp != 4 && info_.bpp != 8 && info_.bpp != 24)
                return Fail("unsupported bit count");
        } else {
            auto w = static_cast<int32_t>(Le32(h + 4));
            auto ht = static_cast<int32_t>(Le32(h + 8));
            // This height cannot be negated into an int, so it is refused before the sign is
            // taken.
            if (ht == std::numeric_limits<int32_t>::min()) return Fail("bad height");
            info_.width = w;
            info_.topDown = ht < 0;
            info_.height = ht < 0 ? -ht : ht;
            info_.bpp = Le16(h + 14);
            info_.compression = Le32(h + 16);
            info_.sizeImage = Le32(h + 20);
            info_.colorsUsed = Le32(h + 32);
            // Headers of 52 bytes or more hold the masks at offset 40; a 40-byte header has them
            // right after it, at file offset 54.
            if (info_.compression == kBiBitfields) {
                if (hs >= 52) {
                    for (int i = 0; i < 3; ++i) info_.masks[i] = Le32(h + 40 + 4 * i);
                } else {
                    uint8_t m[12];
                    if (!ReadAt(14 + 40, m, sizeof m)) return Fail("bit fields truncated");
                    for (int i = 0; i < 3; ++i) info_.masks[i] = Le32(m + 4 * i);
                }
            }
            switch (info_.bpp) {
                case 1: case 4: case 8: case 16: case 24: case 32: break;
                default: return Fail("unsupported bit count");
            }
            switch (info_.compression) {
                case kBiRgb: break;
                case kBiRle8: if (info_.bpp != 8) return Fail("RLE8 needs 8 bits"); break;
                case kBiRle4: if (info_.bpp != 4) return Fail("RLE4 needs 4 bits"); break;
                case kBiBitfields: if (info_.bpp != 16 && info_.bpp != 32) return Fail("bit fields need 16 or 32 bits"); break;
                default: return Fail("unsupported compression");
            }
            // Run-length pages are only decoded bottom-up, since DecodeRle maps rows through
            // DestRow.
            if (info_.topDown && info_.compression != kBiRgb && info_.compression != kBiBitfields)
                return Fail("compressed bitmaps cannot be top-down");
        }
        // With the 12-byte header the sizes are unsigned, so only a zero size can fail here.
        if (info_.width <= 0 || info_.height <= 0) return Fail("empty or negative size");
        // The pixel count is computed in 64 bits, so width times height cannot overflow before the
        // limit check.
        if (static_cast<int64_t>(info_.width) * info_.height > kMaxBitmapPixels) return Fail("bitmap too large");
        return true;
    }

    bool ReadPalette(int64_t start, int64_t end, int64_t wanted) {
        // The entry count is capped at 1 << bpp, which is at most 256, and at the room before the
        // pixel data, so the 1024-byte raw buffer always holds what is read.
        int64_t entries = std::min<int64_t>({wanted, int64_t(1) << info_.bpp, (end - start) / info_.paletteEntrySize});
        uint8_t raw[256 * 4];
        if (entries > 0 && !ReadAt(start, raw, entries * info_.paletteEntrySize)) return Fail("palette unreadable");
        for (int64_t i = 0; i < entries; ++i) {
            const uint8_t* p = raw + i * info_.paletteEntrySize;
            // Entries are kept in file order, which is also the page's byte order: 24-bit rows are
            // copied without any change.
            palette_[static_cast<size_t>(i)] = {p[0], p[1], p[2]};  // blue, green, red
        }
        return true;
    }

    // Builds the three channels for 16- and 32-bit rows, and refuses masks that are wider than the
    // pixel, that overlap, or whose bits are not contiguous.
    bool SetupMasks() {
        uint32_t m[3];
        if (info_.compression == kBiBitfields) {
            std::copy(std::begin(info_.masks), std::end(info_.masks), m);
        } else if (info_.bpp == 16) {
            // Without bit fields, 16 bits default to five bits per channel and 32 bits to one byte
            // per channel.
            m[0] = 0x7C00; m[1] = 0x03E0; m[2] = 0x001F;
        } else {
            m[0] = 0xFF0000; m[1] = 0x00FF00; m[2] = 0x0000FF;
        }
        if (info_.bpp == 16 && ((m[0] | m[1] | m[2]) > 0xFFFF)) return Fail("bit fields wider than the pixel");
        if ((m[0] & m[1]) || (m[0] & m[2]) || (m[1] & m[2])) return Fail("bit fields overlap");
        for (int i = 0; i < 3; ++i)
            if (!channels_[i].Set(m[i])) return Fail("bit fields not contiguous");
        // The default 32-bit masks have every channel on its own byte, so ConvertRow can copy
        // those bytes instead of scaling them.
        plain32_ = info_.bpp == 32 && m[0] == 0xFF0000 && m[1] == 0xFF00 && m[2] == 0xFF;
        return true;
    }

    // Between blocks of a large page the window's messages get through; a handler must not
    // touch the page, and the program's end or a dropped page stops the decode.
    bool LetMessagesThrough() {
        ProcessMessages();
        // After messages have run, a changed page size or stopped page work ends the decode; Fail
        // then clears the page.
        if (out_.Width() != info_.width || out_.Height() != info_.height || PageWorkStopped()) return Fail("decoding stopped");
        return true;
    }

    uint8_t* DestRow(int64_t fileRow) {
        // Bottom-up files store the last scan line first, so file row 0 maps to scan line height -
        // 1.
        return out_.ScanLine(static_cast<int>(info_.topDown ? fileRow : info_.height - 1 - fileRow));
    }

    void PutIndex(uint8_t* d, unsigned index) const {
        const auto& c = palette_[index];
        d[0] = c[0];
        d[1] = c[1];
        d[2] = c[2];
    }

    // Writes one row of width pixels as three bytes each. Sources of 8 bits or fewer go through
    // the palette, 16-bit sources through the lookup table, and 32-bit sources are either copied
    // or scaled.
    void ConvertRow(const uint8_t* src, uint8_t* d) {
        const int w = info_.width;
        switch (info_.bpp) {
            case 1:
                // The leftmost pixel is in the byte's highest bit.
                for (int x = 0; x < w; ++x, d += 3) PutIndex(d, (src[x >> 3] >> (7 - (x & 7))) & 1);
                break;
            case 4:
                // The even pixel is in the high nibble and the odd pixel in the low nibble.
                for (int x = 0; x < w; ++x, d += 3) PutIndex(d, (x & 1) ? (src[x >> 1] & 15) : (src[x >> 1] >> 4));
                break;
            case 8:
                for (int x = 0; x < w; ++x, d += 3) PutIndex(d, src[x]);
                break;
            case 16:
                // A 16-bit pixel indexes lut16_ directly, which DecodeRows has filled for all
                // 65536 values.
                for (int x = 0; x < w; ++x, d += 3) std::memcpy(d, lut16_[Le16(src + 2 * x)].data(), 3);
                break;
            case 24:
                std::memcpy(d, src, static_cast<size_t>(w) * 3);
                break;
            default:
                if (plain32_) {
                    for (int x = 0; x < w; ++x, d += 3, src += 4) {
                        d[0] = src[0];
                        d[1] = src[1];
                        d[2] = src[2];
                    }
                } else {
                    for (int x = 0; x < w; ++x, d += 3, src += 4) {
                        uint32_t v = Le32(src);
                        // channels_ is ordered red, green, blue, while the output bytes are blue,
                        // green, red.
                        d[0] = channels_[2](v);
                        d[1] = channels_[1](v);
                        d[2] = channels_[0](v);
                    }
                }
                break;
        }
    }

    // SetupMasks and the 16-bit table are built once, before any row is converted.
    bool DecodeRows(int64_t dataOffset) {
        if (info_.bpp == 16 || info_.bpp == 32) {
            if (!SetupMasks()) return false;
            if (info_.bpp == 16) {
                try {
                    lut16_.resize(65536);
                } catch (const std::bad_alloc&) {
                    return Fail("out of memory");
                }
                // Each possible 16-bit value is scaled once here, so the row loop does only a
                // table copy per pixel.
                for (uint32_t v = 0; v < 65536; ++v) lut16_[v] = {channels_[2](v), channels_[1](v), channels_[0](v)};
            }
        }
        // Rows are read in blocks of about a megabyte.
        const int64_t rowsPerBlock = std::max<int64_t>(1, (int64_t(1) << 20) / srcStride_);
        std::vector<uint8_t> block;
        // Each block holds about a megabyte of rows, and at least one row: with a 12-byte stride
        // that is 87,381 rows.
        if (!Allocate(block, std::min<int64_t>(rowsPerBlock, info_.height) * srcStride_)) return Fail("out of memory");
        const int64_t rowBytes = (static_cast<int64_t>(info_.width) * info_.bpp + 7) / 8;
        for (int64_t row = 0; row < info_.height; row += rowsPerBlock) {
            int64_t rows = std::min<int64_t>(rowsPerBlock, info_.height - row);
            int64_t offset = dataOffset + row * srcStride_;
            // The final block may end at the file's end without its last padding bytes, but it
            // must still hold every used byte of its last row.
            int64_t count = std::min<int64_t>(rows * srcStride_, total_ - offset);
            if (count < (rows - 1) * srcStride_ + rowBytes || !ReadAt(offset, block.data(), count))
                return Fail("pixel data unreadable");
            // Each row is converted straight from the block into its destination scan line.
            for (int64_t i = 0; i < rows; ++i) ConvertRow(block.data() + i * srcStride_, DestRow(row + i));
            if (!LetMessagesThrough()) return false;
        }
        return true;
    }

    // How many pixels the run-length data writes inside the page, as the decode below walks
    // it: clipped to the rows' width, and nothing once the rows run past the top; skipped
    // and ended parts are not counted.
    int64_t RlePixels(const std::vector<uint8_t>& data) const {
        // Walks the data exactly as DecodeRle does but only counts pixels, so the sparseness test
        // matches what the decode would actually write.
        const bool four = info_.compression == kBiRle4;
        const int64_t w = info_.width;
        const int64_t h = info_.height;
        const size_t n = data.size();
        int64_t x = 0, y = 0, written = 0;
        // Only the part of a run that falls left of the row's end counts; once x reaches w a run
        // adds nothing.
        auto run = [&](int64_t count) {
            written += std::max<int64_t>(0, std::min(count, w - x));
            x += count;
        };
        size_t i = 0;
        while (i + 1 < n && y < h) {
            unsigned count = data[i], value = data[i + 1];
            i += 2;
            if (count > 0) {
                run(count);
            } else if (value == 0) {
                x = 0;
                ++y;
            } else if (value == 1) {
                break;
            } else if (value == 2) {
                // A delta needs both of its bytes; a truncated one ends the walk.
                if (i + 1 >= n) break;
                x += data[i];
                y += data[i + 1];
                i += 2;
            } else {
                // An absolute run takes (value + 1) / 2 bytes at 4 bits, is padded to an even byte
                // count, and counts only the pixels that the remaining data actually holds.
                size_t bytes = four ? (value + 1) / 2 : value;
                run(static_cast<int64_t>(std::min<size_t>(value, four ? (n - i) * 2 : n - i)));
                i += bytes + (bytes & 1);
            }
        }
        return written;
    }

    // Run-length data, rows from the bottom. Pixels the data skips keep palette entry 0;
    // runs past the row's end are clipped; the data may end without an end-of-bitmap.
    bool DecodeRle(const std::vector<uint8_t>& data) {
        const bool four = info_.compression == kBiRle4;
        const int w = info_.width;
        const int h = info_.height;
        // Pixels start as palette entry 0 (black when it is), padding as zeros.
        const auto& first = palette_[0];
        // Entry 0 is written in advance to every pixel, so skipped and unreached pixels are
        // defined and the page needs no clearing. When entry 0's three bytes are equal, a memset
        // does the row.
        const bool grey = first[0] == first[1] && first[1] == first[2];
        // Block size is measured in output rows of about a megabyte, for both the prefill and the
        // line ends.
        const int64_t rowsPerBlock = std::max<int64_t>(1, (int64_t(1) << 20) / out_.Stride());
        for (int y = 0; y < h; ++y) {
            uint8_t* d = out_.ScanLine(y);
            if (grey) {
                std::memset(d, first[0], static_cast<size_t>(w) * 3);
            } else {
                for (int x = 0; x < w; ++x, d += 3) PutIndex(d, 0);
            }
            // Messages are also let through during the prefill, which on a large page costs as
            // much as the decode.
            if ((y + 1) % rowsPerBlock == 0 && !LetMessagesThrough()) return false;
        }
        const size_t n = data.size();
        int64_t x = 0;
        int64_t y = 0;
        // Pixels past the row's end are dropped, but x still advances. y stays below h because the
        // loop checks it before each code.
        auto put = [&](unsigned index) {
            if (x < w) PutIndex(DestRow(y) + x * 3, index);
            ++x;
        };
        size_t i = 0;
        while (i + 1 < n && y < h) {
            unsigned count = data[i];
            unsigned value = data[i + 1];
            i += 2;
            if (count > 0) {
                // At 4 bits a run alternates the value's two nibbles, high first: count 5 with
                // value 0x12 writes 1,2,1,2,1.
                for (unsigned k = 0; k < count; ++k) put(four ? ((k & 1) ? (value & 15) : (value >> 4)) : value);
                continue;
            }
            if (value == 0) {  // end of line
                x = 0;
                ++y;
                // Messages are let through after each block of output lines, counted by
                // end-of-line codes.
                if (y % rowsPerBlock == 0 && !LetMessagesThrough()) return false;
            } else if (value == 1) {  // end of bitmap
                break;
            } else if (value == 2) {  // delta
                if (i + 1 >= n) break;
                x += data[i];
                y += data[i + 1];
                i += 2;
            } else {  // absolute run, padded to a 16-bit boundary
                size_t bytes = four ? (value + 1) / 2 : value;
                // An absolute run that is cut short by the data's end writes only the pixels it
                // has.
                size_t have = std::min(bytes, n - i);
                for (unsigned k = 0; k < value; ++k) {
                    size_t at = four ? k / 2 : k;
                    if (at >= have) break;
                    put(four ? ((k & 1) ? (data[i + at] & 15) : (data[i + at] >> 4)) : data[i + at]);
                }
                // Skipping the pad byte may move i past the data's end; the loop test then ends
                // the walk.
                i += bytes + (bytes & 1);
            }
        }
        return true;
    }

    TStream& s_;
    TBitmap& out_;
    std::string* error_;
    // The stream position at which the bitmap starts; ReadAt adds it to every offset.
    int64_t base_ = 0;
    int64_t total_ = 0;
    // Set only for uncompressed and bit-field rows; the run-length path does not use it.
    int64_t srcStride_ = 0;
    BmpInfo info_;
    std::array<std::array<uint8_t, 3>, 256> palette_{};
    Channel channels_[3];
    bool plain32_ = false;
    // Filled only for 16-bit pages; it holds the output bytes in blue, green, red order for each
    // pixel value.
    std::vector<std::array<uint8_t, 3>> lut16_;
};

}  // namespace

// The page is cleared first, so a read that fails before any size is set still leaves it empty.
bool ReadBmp(TStream& stream, TBitmap& bitmap, std::string* error) {
    VTRACE("ReadBmp");
    bitmap.Clear();
    Reader reader(stream, bitmap, error);
    return reader.Run();
}

}  // namespace vellicor
