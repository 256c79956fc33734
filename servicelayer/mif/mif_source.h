// The MIF source reader: one source file at a time, read character by
// character in 512-byte pages. A file that starts with a byte-order mark
// (FF FE little-endian, FE FF big-endian) is UCS-2 and yields 16-bit code
// units, in the same values whichever the byte order; any other file is
// 8-bit ("iso8859-1") and yields bytes. Carriage returns are skipped in
// both directions.
//
// A page that cannot be read raises FATAL 4900 (mif_error.h), so the
// reader is used only inside a stage entry that catches MifFatalError.
// State lives in the compiler context; not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_SOURCE_H_
#define SERVICELAYER_MIF_MIF_SOURCE_H_

#include <cstdint>

inline constexpr uint32_t kMifSrcPageSize = 512;
inline constexpr int32_t kMifSrcEof = -1;

// 0 opened; 1 the file cannot be opened; 2 it is shorter than 2 bytes or
// its size cannot be had (the file is closed again then).
[[nodiscard]] uint16_t MifSrcOpen(const char* path);
// 0, or 2 when no source was open.
uint16_t MifSrcClose();
// The next character, kMifSrcEof past the end (the position moves all the
// same).
[[nodiscard]] int32_t MifSrcGetChar();
// Steps back one character (and over carriage returns) and returns the
// character now at the position; at the very start nothing moves and 0 is
// returned.
int32_t MifSrcUngetChar();
// True for a UCS-2 source; its character width is then 2, else 1.
[[nodiscard]] bool MifSrcIsUcs2();
[[nodiscard]] uint32_t MifSrcCharWidth();

#endif  // SERVICELAYER_MIF_MIF_SOURCE_H_
