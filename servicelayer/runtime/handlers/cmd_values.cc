/*
 * Checks, sizes and stores attribute values for the command handlers, and matches class strings
 * against list filters. CmdCheckValue tests only dates, field by field at fixed offsets, and lets
 * every other type through. CmdWriteValue uses it as its first gate, then resizes the value record
 * and copies the bytes in. Class strings and filters are counted strings read through cmdText,
 * which drops trailing NULs, and split on "|" by cmdNextPart, which keeps one cursor and one
 * more-flag per text.
 */
#include "servicelayer/runtime/handlers/cmd_values.h"

#include <cstring>

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"

namespace {

constexpr uint8_t kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool cmdAllStars(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != '*') return false;
  return true;
}

bool cmdDigits(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// A two-digit field in [low, high], or all "*" (then *star is set).
bool cmdField(const uint8_t *p, uint32_t low, uint32_t high, bool *star) {
  *star = cmdAllStars(p, 2);
  // An all-star field skips the range check, so "**" passes for any field.
  if (*star) return true;
  if (!cmdDigits(p, 2)) return false;
  uint32_t v = uint32_t(p[0] - '0') * 10 + uint32_t(p[1] - '0');
  return v >= low && v <= high;
}

// The text of a counted string without trailing NULs.
void cmdText(const uint8_t *counted, const char **text, uint32_t *length) {
  *text = nullptr;
  *length = 0;
  if (counted == nullptr) return;
  uint32_t n = bytes::Get32(counted);
  // The length is trimmed of trailing NULs, so a counted "ab\0\0" of length 4 gives the text "ab"
  // with length 2.
  const char *t = reinterpret_cast<const char *>(counted + kDbStringHeader);
  while (n > 0 && t[n - 1] == '\0') --n;
  *text = t;
  *length = n;
}

// The next "|"-separated part of [*at, end): its start and length; *at
// moves past the separator. False once the text is used up.
bool cmdNextPart(const char **at, const char *end, bool *more, const char **part, uint32_t *n) {
  if (!*more) return false;
  // A text ending in "|" yields one more empty part: "a|" gives "a" then "", and "a||b" gives "a",
  // "", "b".
  const char *p = *at;
  const char *bar = p;
  while (bar < end && *bar != '|') ++bar;
  *part = p;
  *n = static_cast<uint32_t>(bar - p);
  *more = bar < end;
  *at = bar < end ? bar + 1 : end;
  return true;
}

}  // namespace

int CmdCheckValue(uint32_t type, const uint8_t *value, uint32_t size) {
  if (type != kDbTypeDate) return 1;
  if (value == nullptr || size < kCmdDateChecked) return 0;
  const uint8_t *d = value;
  bool star = false;
  bool monthStar = false;
  if (!cmdField(d + 4, 1, 12, &monthStar)) return 0;
  // A starred month allows up to day 31; otherwise the month minus one is the index, so "02" reads
  // kMonthDays[1] and day 30 of February fails.
  uint32_t lastDay = monthStar ? 31 : kMonthDays[(d[4] - '0') * 10 + (d[5] - '0') - 1];
  if (!cmdField(d + 6, 1, lastDay, &star)) return 0;
  if (!cmdField(d + 8, 0, 24, &star)) return 0;
  if (!cmdField(d + 10, 0, 59, &star)) return 0;
  if (!cmdField(d + 12, 0, 59, &star)) return 0;
  // Offsets: year 0-3 (not checked), month 4, day 6, hour 8, minute 10, second 12, '.' at 14,
  // fraction digits 15-20, sign at 21, zone digits 22-24.
  if (d[14] != '.' || !cmdDigits(d + 15, 6)) return 0;
  if (d[21] != '+' && d[21] != '-') return 0;
  return cmdDigits(d + 22, 3) ? 1 : 0;
}

int CmdIsStringType(uint32_t type) {
  return type == kDbTypeOctetString || type == kDbTypeDisplayString ? 1 : 0;
}

uint32_t CmdValueRoom(uint32_t type, uint32_t maxSize) {
  if (!CmdIsStringType(type)) return maxSize;
  // A maxSize below kDbStringHeader gives 0 instead of wrapping the unsigned subtraction.
  return maxSize >= kDbStringHeader ? maxSize - kDbStringHeader : 0;
}

uint32_t CmdValueLimitSize(uint32_t type, const uint8_t *value) {
  if (CmdIsStringType(type)) return bytes::Get32(value);
  return static_cast<uint32_t>(DbTypeSize(type));
}

int CmdClassMatches(const uint8_t *classString, const uint8_t *filter) {
  const char *f;
  uint32_t nf;
  const char *c;
  uint32_t nc;
  cmdText(filter, &f, &nf);
  cmdText(classString, &c, &nc);
  const char *fAt = f;
  const char *fEnd = f + nf;
  const char *cAt = c;
  const char *cEnd = c + nc;
  // A null filter yields no parts and matches everything; a non-null empty filter yields one empty
  // part and matches too.
  bool fMore = f != nullptr;
  bool cMore = c != nullptr;
  const char *fp;
  uint32_t fn;
  while (cmdNextPart(&fAt, fEnd, &fMore, &fp, &fn)) {
    const char *cp = nullptr;
    uint32_t cn = 0;
    bool have = cmdNextPart(&cAt, cEnd, &cMore, &cp, &cn);
    // The class part is taken even for a skipped filter part, so both texts stay aligned part by
    // part; class parts beyond the filter's last are ignored.
    if (fn == 0) continue;
    if (!have || cn != fn || std::memcmp(cp, fp, fn) != 0) return 0;
  }
  return 1;
}

const char *CmdGetClassField(const uint8_t *classString, uint32_t *length) {
  const char *t;
  uint32_t n;
  cmdText(classString, &t, &n);
  *length = 0;
  uint32_t bars = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // For "a|b|c" the second bar is at index 3, giving "c" with length 5 - 3 - 1 = 1.
    if (t[i] == '|' && ++bars == 2) {
      *length = n - i - 1;
      return t + i + 1;
    }
  }
  return nullptr;
}

int CmdWriteValue(DbRef valueRef, uint32_t type, const uint8_t *value, uint32_t size) {
  if (size == 0 || size > kDbValueMaxData || !CmdCheckValue(type, value, size)) return 0;
  const uint8_t *v = DbGetRecord(valueRef, kDbValueSize, kPfRead);
  // The record's maximum is checked before DbUpdateValue, so an oversized value changes nothing.
  if (v == nullptr || size > bytes::Get32(v + kDbValueMaxSize)) return 0;
  if (!DbUpdateValue(valueRef, size, size)) return 0;
  // The record is fetched again after DbUpdateValue instead of reusing the earlier pointer, and
  // its data area is asked for with kPfDirty.
  v = DbGetRecord(valueRef, kDbValueSize, kPfRead);
  uint8_t *data = v == nullptr ? nullptr : DbGetValueData(v, kPfDirty);
  if (data == nullptr) return 0;
  std::memcpy(data, value, size);
  return 1;
}
