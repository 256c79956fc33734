// CServedRecord: the served components' file.
#include "mapper/dmi/served_record.h"

#include <cstdint>

#include "base/hex.h"
#include "platform/os/profile.h"

namespace {

constexpr char kSection[] = "Served";

// A component id: 1 to 4294967295 in decimal digits alone.
bool ParseId(const std::string& text, uint32_t* id) {
  // Ten digits at most cannot overflow uint64_t; "4294967296" passes this test and the digit loop,
  // then fails the range check below.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

CServedRecord::Entries CServedRecord::Load() const {
  Entries out;
  // An empty path has no file, so nothing is listed.
  if (path_.empty()) return out;
  for (const auto& [key, value] : platform::ProfileGetSection(path_, kSection)) {
    uint32_t id = 0;
    std::string name;
    if (ParseId(key, &id) && hex::Decode(value, &name)) out.emplace(id, std::move(name));
  }
  return out;
}

bool CServedRecord::Save(const Entries& entries) {
  if (path_.empty()) return true;
  // The first Save compares against what the file lists now, so an unchanged list is never
  // rewritten.
  if (!written_.has_value()) written_ = Load();
  if (*written_ == entries) return true;
  platform::ProfileEntries lines;
  for (const auto& [id, name] : entries) lines.emplace_back(std::to_string(id), hex::Encode(name));
  // On a failed write written_ keeps the old list, so the next Save with the same entries writes
  // again.
  if (!platform::ProfileReplaceSection(path_, kSection, lines)) return false;
  written_ = entries;
  return true;
}
