/*
 * Builds and checks the rollback journal's bytes and opens its file. DbJnlPutHeader and
 * DbJnlPutRecord write the fixed header and each 520-byte record, each sealed with a CRC-32 from
 * DbJnlCrc32, whose table is built at compile time. DbJnlParse reverses them and keeps only the
 * records whose CRC holds under the header's nonce. DbJnlDiscard truncates the file through
 * DbJnlOpen, so it never writes a file that the open refuses.
 */
#include "servicelayer/db/db_journal.h"

#include <array>
#include <cstring>
#include <unordered_set>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"

namespace {

// Byte offsets inside the 32-byte header; the magic fills bytes 0 to 7, and the committed size is
// two u32 words at 16 and 20, low word first.
constexpr uint32_t kHdrVersion = 8;
constexpr uint32_t kHdrPageSize = 10;
constexpr uint32_t kHdrNonce = 12;
constexpr uint32_t kHdrSize = 16;
constexpr uint32_t kHdrReserved = 24;
constexpr uint32_t kHdrCrc = 28;
constexpr uint32_t kRecPage = 0;
constexpr uint32_t kRecCrc = 4;
constexpr uint32_t kRecImage = 8;

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// The nonce is mixed into every record's CRC, so an intact record left from an older journal under
// another nonce still fails the check. The CRC runs over the 8 bytes of nonce and page, then
// continues over the 512-byte image.
uint32_t recordCrc(uint32_t nonce, uint32_t page, const uint8_t* image) {
  uint8_t head[8];
  bytes::Put32(head, nonce);
  bytes::Put32(head + 4, page);
  return DbJnlCrc32(image, kDbJnlPageSize, DbJnlCrc32(head, sizeof head));
}

}  // namespace

uint32_t DbJnlCrc32(const uint8_t* p, size_t n, uint32_t crc) {
  // Inverting on entry and on exit lets a call resume an earlier one when given its result as crc,
  // as recordCrc does.
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

void DbJnlPutHeader(uint8_t* out, uint32_t nonce, uint64_t committedSize) {
  std::memset(out, 0, kDbJnlHeaderSize);
  std::memcpy(out, kDbJnlMagic, sizeof kDbJnlMagic);
  bytes::Put16(out + kHdrVersion, kDbJnlVersion);
  bytes::Put16(out + kHdrPageSize, static_cast<uint16_t>(kDbJnlPageSize));
  bytes::Put32(out + kHdrNonce, nonce);
  // For example, a size of 0x100000200 is stored as low word 0x200 and high word 1.
  bytes::Put32(out + kHdrSize, static_cast<uint32_t>(committedSize));
  bytes::Put32(out + kHdrSize + 4, static_cast<uint32_t>(committedSize >> 32));
  bytes::Put32(out + kHdrReserved, 0);
  // The CRC covers bytes 0 to 27, everything before its own field, so it is computed after all
  // other fields are in place.
  bytes::Put32(out + kHdrCrc, DbJnlCrc32(out, kHdrCrc));
}

void DbJnlPutRecord(uint8_t* out, uint32_t nonce, uint32_t page, const uint8_t* image) {
  bytes::Put32(out + kRecPage, page);
  bytes::Put32(out + kRecCrc, recordCrc(nonce, page, image));
  std::memcpy(out + kRecImage, image, kDbJnlPageSize);
}

DbJnlState DbJnlParse(const uint8_t* p, size_t n, DbJnlContents* out) {
  *out = DbJnlContents{};
  if (n == 0) return DbJnlState::kEmpty;
  // Any header fault, including a file shorter than 32 bytes, marks the whole journal kInvalid and
  // no record is read.
  if (n < kDbJnlHeaderSize || std::memcmp(p, kDbJnlMagic, sizeof kDbJnlMagic) != 0 ||
      bytes::Get16(p + kHdrVersion) != kDbJnlVersion ||
      bytes::Get16(p + kHdrPageSize) != kDbJnlPageSize || bytes::Get32(p + kHdrReserved) != 0 ||
      bytes::Get32(p + kHdrCrc) != DbJnlCrc32(p, kHdrCrc))
    return DbJnlState::kInvalid;
  const uint32_t nonce = bytes::Get32(p + kHdrNonce);
  out->committedSize = uint64_t{bytes::Get32(p + kHdrSize)} | uint64_t{bytes::Get32(p + kHdrSize + 4)} << 32;
  std::unordered_set<uint32_t> seen;
  // Only whole records are read: with n = 32 + 2*520 + 100, two records are checked and the
  // trailing 100 bytes are ignored.
  for (size_t at = kDbJnlHeaderSize; at + kDbJnlRecordSize <= n; at += kDbJnlRecordSize) {
    const uint8_t* r = p + at;
    const uint32_t page = bytes::Get32(r + kRecPage);
    if (bytes::Get32(r + kRecCrc) != recordCrc(nonce, page, r + kRecImage)) continue;
    // Only pages inside the committed file were journaled.
    if (uint64_t{page} * kDbJnlPageSize >= out->committedSize) continue;
    if (!seen.insert(page).second) continue;
    // The image points into p, so the parsed bytes must outlive *out.
    out->pages.push_back(DbJnlPage{page, r + kRecImage});
  }
  return DbJnlState::kValid;
}

OsFile DbJnlOpen(const std::string& path, bool create, bool* created) {
  *created = false;
  const platform::FileOps& fs = platform::Fs();
  OsFile h = fs.openNoFollow(path, platform::FileAccess::kReadWrite,
                             platform::FileDisposition::kOpenExisting, kDbJnlFileMode);
  // A new file is created only when nothing at all is at the path, so an entry that exists but
  // would not open is never replaced; kCreateNew makes the creation exclusive.
  if (h == kOsInvalidFile && create && !platform::EntryExists(path)) {
    h = fs.openNoFollow(path, platform::FileAccess::kReadWrite, platform::FileDisposition::kCreateNew,
                        kDbJnlFileMode);
    if (h != kOsInvalidFile) {
      *created = true;
      // The journal must be found after a power cut.
      if (!platform::SyncFolderOf(path)) {
        // If the folder cannot be synced, the new file is removed, so the caller never uses a
        // journal whose name might not survive a power cut.
        fs.close(h);
        (void)fs.remove(path);
        *created = false;
        return kOsInvalidFile;
      }
    }
  }
  if (h == kOsInvalidFile) return kOsInvalidFile;
  // Another account's file (or one put in place between the check and the
  // open) would let it choose the bytes an open writes into the database.
  if (!platform::IsOwnFile(h) || !platform::IsOpenFileAt(h, path)) {
    fs.close(h);
    *created = false;
    return kOsInvalidFile;
  }
  return h;
}

bool DbJnlDiscard(const std::string& path) {
  if (!platform::EntryExists(path)) return true;
  bool created = false;
  OsFile h = DbJnlOpen(path, false, &created);
  if (h == kOsInvalidFile) return false;
  const platform::FileOps& fs = platform::Fs();
  const int64_t size = fs.size(h);
  // A failed size query (negative) gives false; an empty file gives true without any write.
  bool ok = size == 0 || (size > 0 && fs.truncate(h, 0) && fs.sync(h));
  fs.close(h);
  return ok;
}
