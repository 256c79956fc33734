// The MIF source reader: one source file at a time, read character by
// character from 64 KB blocks. A file that starts with a byte-order mark
// (FF FE little-endian, FE FF big-endian) is UCS-2 and yields 16-bit code
// units, in the same values whichever the byte order; any other file is
// 8-bit ("iso8859-1") and yields bytes. Carriage returns are skipped in
// both directions.
//
// A block that cannot be read raises FATAL 4900 (mif_error.h), so the
// reader is used only inside a stage entry that catches MifFatalError.
// State lives in the compiler context; not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_SOURCE_H_
#define SERVICELAYER_MIF_MIF_SOURCE_H_

#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "platform/os/file.h"

// A multiple of 2, so that no UCS-2 character straddles two blocks.
inline constexpr uint32_t kMifSrcBlockSize = 64 * 1024;
inline constexpr int32_t kMifSrcEof = -1;
inline constexpr int32_t kMifSrcCarriageReturn = 13;

// The reader's state (kept in the compiler context).
struct MifSrcState {
  static constexpr int64_t kNoBlock = -1;
  platform::FileHandle file = platform::kInvalidFile;
  uint32_t width = 1;      // bytes a character
  bool bigEndian = false;  // FE FF mark
  int64_t pos = 0;         // byte offset of the read position
  int64_t size = 0;        // of the file, taken at open
  int64_t blockStart = kNoBlock;  // file offset of the buffered block
  int64_t blockEnd = 0;    // min(blockStart + block size, size)
  std::unique_ptr<uint8_t[]> block;
};

// 0 opened; 1 the file cannot be opened; 2 it is shorter than 2 bytes or
// its size cannot be had (the file is closed again then).
[[nodiscard]] uint16_t MifSrcOpen(const char* path);
// 0, or 2 when no source was open.
uint16_t MifSrcClose();
// The next character, kMifSrcEof past the end (the position moves all the
// same).
[[nodiscard]] int32_t MifSrcGetChar();
// MifSrcGetChar on the context's state `s`, with the common case (the
// next character lies in the buffered block and is no carriage return)
// inline for the lexer.
[[nodiscard]] inline int32_t MifSrcGetCharFrom(MifSrcState& s) {
  int64_t next = s.pos + s.width;
  if (next < s.blockEnd && next >= s.blockStart && s.blockStart != MifSrcState::kNoBlock) {
    const uint8_t* p = s.block.get() + (next - s.blockStart);
    int32_t ch = s.width == 1 ? p[0] : s.bigEndian ? bytes::Get16Be(p) : bytes::Get16(p);
    if (ch != kMifSrcCarriageReturn) {
      s.pos = next;
      return ch;
    }
  }
  return MifSrcGetChar();
}
// For the lexer's runs over an 8-bit source: the buffered bytes after the
// read position, *n of them (0 for a UCS-2 source or when the next byte
// is not buffered). Carriage returns among them are the caller's to stop
// at: MifSrcGetChar skips them.
[[nodiscard]] inline const uint8_t* MifSrcRun(const MifSrcState& s, uint32_t* n) {
  int64_t next = s.pos + 1;
  if (s.width != 1 || s.blockStart == MifSrcState::kNoBlock || next < s.blockStart ||
      next >= s.blockEnd) {
    *n = 0;
    return nullptr;
  }
  *n = static_cast<uint32_t>(s.blockEnd - next);
  return s.block.get() + (next - s.blockStart);
}
// Moves the read position over the first `n` bytes of MifSrcRun's run,
// as reading them with MifSrcGetChar would (carriage returns among them
// are passed over, as it passes over them).
inline void MifSrcTakeRun(MifSrcState& s, uint32_t n) { s.pos += n; }
// Steps back one character (and over carriage returns) and returns the
// character now at the position; at the very start nothing moves and 0 is
// returned.
int32_t MifSrcUngetChar();
// True for a UCS-2 source; its character width is then 2, else 1.
[[nodiscard]] bool MifSrcIsUcs2();
[[nodiscard]] uint32_t MifSrcCharWidth();

#endif  // SERVICELAYER_MIF_MIF_SOURCE_H_
