/*
 * Reads the MIF source one character at a time through a single buffered block of the file.
 * MifSrcOpen finds the character width and byte order from the first two bytes and sets the
 * position one character before offset 0. MifSrcGetChar and MifSrcUngetChar then move the position
 * by one character, skip carriage returns, and load the block holding the new position when
 * needed. All state is kept in the compiler context, so only one source is open at a time.
 */
#include "servicelayer/mif/mif_source.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"

namespace {

MifSrcState& state() { return MifCtx().src; }

// Makes the block holding byte `pos` the buffered one; a block that cannot
// be read is FATAL. Bytes the read did not fill (past the end) are zero.
void srcLoadBlock(int64_t pos) {
  MifSrcState& s = state();
  // Rounds down to a block boundary; for example, pos 70000 loads the block starting at 65536.
  int64_t start = pos - pos % kMifSrcBlockSize;
  if (s.blockStart == start) return;
  if (!s.block) s.block = std::make_unique<uint8_t[]>(kMifSrcBlockSize);
  // The block is marked empty before the read, so a read that fails and throws FATAL leaves no
  // stale block that looks valid.
  s.blockStart = MifSrcState::kNoBlock;
  int64_t got = platform::Fs().readAt(s.file, s.block.get(), kMifSrcBlockSize,
                                     static_cast<uint64_t>(start));
  if (got < 0) MifFatal(0, 0, kMifErrFileIo);
  auto filled = static_cast<size_t>(std::min<int64_t>(got, kMifSrcBlockSize));
  std::memset(s.block.get() + filled, 0, kMifSrcBlockSize - filled);
  s.blockStart = start;
  // blockEnd is clamped to the file size, so the inline fast path never treats the zero fill past
  // the end as data.
  s.blockEnd = std::min<int64_t>(start + kMifSrcBlockSize, s.size);
}

int32_t srcCharAtPosition() {
  MifSrcState& s = state();
  srcLoadBlock(s.pos);
  const uint8_t* p = s.block.get() + (s.pos - s.blockStart);
  int32_t ch;
  if (s.width == 1) {
    ch = p[0];
  } else {
    ch = s.bigEndian ? bytes::Get16Be(p) : bytes::Get16(p);
  }
  return ch;
}

}  // namespace

uint16_t MifSrcOpen(const char* path) {
  MifSrcClose();
  MifSrcState& s = state();
  if (path == nullptr) return 1;
  s.file = platform::Fs().open(path, platform::FileAccess::kRead,
                              platform::FileDisposition::kOpenExisting, platform::kNewFileMode);
  if (s.file == platform::kInvalidFile) return 1;
  uint8_t mark[2];
  int64_t size = platform::Fs().size(s.file);
  if (size < 2 || platform::Fs().readAt(s.file, mark, 2, 0) != 2) {
    MifSrcClose();
    return 2;
  }
  // Either byte-order mark makes the file UCS-2. Every other start, including a lone FF or FE, is
  // 8-bit.
  bool ucs2 = (mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF);
  s.width = ucs2 ? 2 : 1;
  s.bigEndian = ucs2 && mark[0] == 0xFE;
  // One character before offset 0, so the first MifSrcGetChar reads offset 0; for a UCS-2 file
  // that first character is the mark itself.
  s.pos = -static_cast<int64_t>(s.width);
  s.size = size;
  s.blockStart = MifSrcState::kNoBlock;
  s.blockEnd = 0;
  return 0;
}

uint16_t MifSrcClose() {
  MifSrcState& s = state();
  if (s.file == platform::kInvalidFile) return 2;
  platform::Fs().close(s.file);
  s.file = platform::kInvalidFile;
  s.blockStart = MifSrcState::kNoBlock;
  s.blockEnd = 0;
  return 0;
}

int32_t MifSrcGetChar() {
  MifSrcState& s = state();
  if (s.file == platform::kInvalidFile) return kMifSrcEof;
  for (;;) {
    s.pos += s.width;
    // The position has already moved past the end here, so further calls keep returning
    // kMifSrcEof.
    if (s.pos >= s.size) return kMifSrcEof;
    int32_t ch = srcCharAtPosition();
    if (ch != kMifSrcCarriageReturn) return ch;
  }
}

int32_t MifSrcUngetChar() {
  MifSrcState& s = state();
  if (s.file == platform::kInvalidFile) return 0;
  for (;;) {
    // At offset 0 or before, nothing moves and 0 is returned. A step that lands on a carriage
    // return keeps stepping back.
    if (s.pos <= 0) return 0;
    s.pos -= s.width;
    int32_t ch = srcCharAtPosition();
    if (ch != kMifSrcCarriageReturn) return ch;
  }
}

bool MifSrcIsUcs2() { return state().width == 2; }

uint32_t MifSrcCharWidth() { return state().width; }
