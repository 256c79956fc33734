// fuzz/audit_record: arbitrary audit records (any codes, ids and masks;
// names with line ends, NULs or malformed UTF-8) through the monitor's
// decision over logging rows taken from the input, and through the audit
// writer into a scratch event log; each entry must read back whole: its
// fixed parts, its number of strings, and every string that was valid
// UTF-8 byte for byte. A small "MaxSize" makes the log rotate often.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dmi/audit_log_record.h"
#include "dmi/audit_record.h"
#include "dmi/policy_row_values.h"
#include "extensions/monitor/characteristics_cache.h"
#include "extensions/auditlog/audit_log_entry.h"
#include "platform/os/eventlog.h"
#include "platform/os/registry.h"
#include "platform/os/text.h"

namespace {

constexpr size_t kNameCount = 6;
constexpr uint32_t kMaxRows = 4;

struct Input {
  const uint8_t* data;
  size_t size;
  uint32_t U32() {
    uint32_t v = 0;
    const size_t n = size < 4 ? size : 4;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
  }
  // A string of up to 255 bytes, its length from one byte.
  std::string Text() {
    if (size == 0) return {};
    size_t n = data[0];
    ++data;
    --size;
    if (n > size) n = size;
    std::string s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return s;
  }
};

std::string gRoot;

void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  char pattern[] = "/tmp/fuzz_audit_record.XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  gRoot = pattern;
  atexit(&RemoveScratch);
  const std::string& root = gRoot;
  setenv("DMI_EVENTLOG_DIR", (root + "/eventlog").c_str(), 1);
  setenv("DMI_REGISTRY", (root + "/registry.reg").c_str(), 1);
  if (platform::EventLogRegisterSource(platform::kDefaultEventLog, fennick::kAuditSource,
                                       fennick::kAuditMessageLibrary) != 0 ||
      platform::RegSetDword(platform::kRegLocalMachine,
                            "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                            "MaxSize", 1) != 0) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  static fennick::CAuditLogEntry entry;
  Input in{data, size};
  AuditLogRecord r{};
  r.command = in.U32();
  r.status = in.U32();
  r.compId = in.U32();
  r.groupId = in.U32();
  r.attrId = in.U32();
  r.messageIndex = in.U32();
  const uint32_t present = in.U32();
  std::string texts[kNameCount];
  DmiString strings[kNameCount];
  DmiString** slots[kNameCount] = {&r.componentName, &r.groupName,     &r.attributeName,
                                   &r.transport,     &r.protocol,      &r.networkAddress};
  for (size_t i = 0; i < kNameCount; ++i) {
    texts[i] = in.Text();
    if ((present >> i) & 1) {
      strings[i] = DmiString{static_cast<uint32_t>(texts[i].size()), texts[i].data()};
      *slots[i] = &strings[i];
    }
  }
  std::string sidBytes = in.Text();
  DmiOctetString sid{static_cast<uint32_t>(sidBytes.size()), sidBytes.data()};
  if ((present >> kNameCount) & 1) r.sid = &sid;

  // The decision: a few logging rows from the input, then the record with
  // the class text as its group's class.
  ormsby::CCharacteristicsCache cache;
  const uint32_t rows = in.U32() % (kMaxRows + 1);
  for (uint32_t i = 0; i < rows; ++i) {
    uint32_t numbers[3] = {in.U32() % 20, in.U32() % 8, in.U32() % 4};
    std::string pattern = in.Text();
    std::vector<uint8_t> counted(4 + pattern.size());
    const uint32_t length = static_cast<uint32_t>(pattern.size());
    std::memcpy(counted.data(), &length, 4);
    std::memcpy(counted.data() + 4, pattern.data(), pattern.size());
    PolicyRowValue pairs[kLoggingRowKeyCount] = {{kDmiTypeInteger, &numbers[0]},
                                                 {kDmiTypeInteger, &numbers[1]},
                                                 {kDmiTypeInteger, &numbers[2]},
                                                 {kDmiTypeDisplayString, counted.data()}};
    if (cache.Update(pairs, kPolicyRowAdded) != 1) abort();
  }
  std::string classText = in.Text();
  DmiString className{static_cast<uint32_t>(classText.size()), classText.data()};
  AuditRecord audit{};
  audit.command = r.command;
  audit.status = r.status;
  audit.className = (present >> (kNameCount + 1)) & 1 ? &className : nullptr;
  const uint32_t action = cache.Decide(&audit);
  if (action > ormsby::kActionBoth) abort();
  if (action != 0 && ormsby::CommandIndex(audit.command) == 0) abort();
  r.messageIndex = audit.matchedMask != 0 ? audit.matchedMask : r.messageIndex;

  const fennick::AuditEntryParts expected = entry.Build(r);
  if (!entry.Write(r)) abort();
  const auto records = platform::EventLogRead(platform::kDefaultEventLog);
  if (records.empty()) abort();
  const platform::EventRecord& back = records.back();
  if (back.source != fennick::kAuditSource || back.type != expected.type ||
      back.category != expected.category || back.eventId != expected.eventId ||
      back.userSid != expected.userSid || back.strings.size() != expected.strings.size()) {
    abort();
  }
  for (size_t i = 0; i < expected.strings.size(); ++i) {
    if (platform::IsValidUtf8(expected.strings[i]) && back.strings[i] != expected.strings[i]) {
      abort();
    }
  }
  return 0;
}
