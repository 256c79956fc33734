#include "servicelayer/mif/mif_source.h"

#include <cstring>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"

namespace {

constexpr int32_t kCarriageReturn = 13;

MifSrcState& state() { return MifCtx().src; }

// Makes `page` the buffered page; a page that cannot be read is FATAL.
void srcLoadPage(uint32_t page) {
  MifSrcState& s = state();
  if (s.bufferedPage == page) return;
  std::memset(s.page, 0, sizeof s.page);
  s.bufferedPage = MifSrcState::kNoPage;
  int64_t got = platform::Fs().readAt(s.file, s.page, kMifSrcPageSize,
                                     static_cast<uint64_t>(page) * kMifSrcPageSize);
  if (got < 0) MifFatal(0, 0, kMifErrFileIo);
  s.bufferedPage = page;
}

int32_t srcCharAtPosition() {
  MifSrcState& s = state();
  srcLoadPage(s.pageNo);
  const uint8_t* p = s.page + s.offset;
  int32_t ch;
  if (s.width == 1) {
    ch = p[0];
  } else {
    ch = s.bigEndian ? bytes::Get16Be(p) : bytes::Get16(p);
  }
  s.last = ch;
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
  bool ucs2 = (mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF);
  s.width = ucs2 ? 2 : 1;
  s.bigEndian = ucs2 && mark[0] == 0xFE;
  s.pageNo = 0;
  s.offset = -static_cast<int32_t>(s.width);
  s.wholePages = static_cast<uint32_t>(static_cast<uint64_t>(size) / kMifSrcPageSize);
  s.rest = static_cast<uint16_t>(static_cast<uint64_t>(size) % kMifSrcPageSize);
  s.bufferedPage = MifSrcState::kNoPage;
  s.last = 0;
  return 0;
}

uint16_t MifSrcClose() {
  MifSrcState& s = state();
  if (s.file == platform::kInvalidFile) return 2;
  platform::Fs().close(s.file);
  s.file = platform::kInvalidFile;
  s.bufferedPage = MifSrcState::kNoPage;
  return 0;
}

int32_t MifSrcGetChar() {
  MifSrcState& s = state();
  if (s.file == platform::kInvalidFile) return kMifSrcEof;
  for (;;) {
    s.offset += static_cast<int32_t>(s.width);
    if (s.offset >= static_cast<int32_t>(kMifSrcPageSize)) {
      ++s.pageNo;
      s.offset = 0;
    }
    if (s.pageNo > s.wholePages ||
        (s.pageNo == s.wholePages && s.offset >= static_cast<int32_t>(s.rest))) {
      return kMifSrcEof;
    }
    int32_t ch = srcCharAtPosition();
    if (ch != kCarriageReturn) return ch;
  }
}

int32_t MifSrcUngetChar() {
  MifSrcState& s = state();
  if (s.file == platform::kInvalidFile) return 0;
  for (;;) {
    if (s.pageNo == 0 && s.offset <= 0) return 0;
    s.offset -= static_cast<int32_t>(s.width);
    if (s.offset < 0) {
      --s.pageNo;
      s.offset = static_cast<int32_t>(kMifSrcPageSize - s.width);
    }
    int32_t ch = srcCharAtPosition();
    if (ch != kCarriageReturn) return ch;
  }
}

bool MifSrcIsUcs2() { return state().width == 2; }

uint32_t MifSrcCharWidth() { return state().width; }
