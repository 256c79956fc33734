/*
 * A write first checks that every name and value fits the line format and builds the whole section
 * as one string. Then, under one process-wide lock, it opens the file for append, rotates it when
 * the new text would pass the limit, and writes with a single call. A read takes a locked snapshot
 * of the file and folds every same-named section into one ordered list.
 */
#include "platform/os/trace_file.h"

#include <algorithm>
#include <mutex>

#include "platform/os/file.h"
#include "platform/os/locked_file.h"
#include "platform/os/text.h"
#include "platform/os/win32_error.h"

namespace platform {
namespace {

constexpr uint32_t kTraceFileMode = 0600;

// A function-local static, so the one mutex is built on first use whatever the order of static
// initialization.
std::mutex& traceLock() {
  static std::mutex m;
  return m;
}

bool hasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool canHold(std::string_view section, const ProfileEntries& entries) {
  // A key that starts with '[' or ';' is refused because the reader would take its line for a
  // header or a comment.
  if (hasLineEnd(section) || section.find(']') != std::string_view::npos) return false;
  for (const auto& [key, value] : entries) {
    if (key.empty() || hasLineEnd(key) || key.find('=') != std::string::npos ||
        key.front() == '[' || key.front() == ';' || hasLineEnd(value)) {
      return false;
    }
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string sectionText(std::string_view section, const ProfileEntries& entries) {
  std::string text = "[" + std::string(section) + "]\n";
  for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
  return text;
}

}  // namespace

std::string TraceRotatedPath(const std::string& path) { return path + ".1"; }

bool TraceAppendSection(const std::string& path, std::string_view section,
                        const ProfileEntries& entries, uint64_t maxBytes, const TraceHead* head) {
  if (!canHold(section, entries) || (head != nullptr && !canHold(head->section, head->entries))) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::string text = sectionText(section, entries);

  std::lock_guard<std::mutex> hold(traceLock());
  FileHandle h = FileOpenAppend(path, kTraceFileMode);
  if (h < 0) return false;
  const int64_t size = FileSize(h);
  // The size > 0 test still lets a section larger than maxBytes go into an empty file; with
  // maxBytes 100, a 90-byte file and a 20-byte section, 110 > 100, so the file rotates first.
  if (size > 0 && static_cast<uint64_t>(size) + text.size() > maxBytes) {
    // The full file goes aside whole; the write starts the next one.
    FileClose(h);
    if (!ReplaceFile(path, TraceRotatedPath(path))) return false;
    h = FileOpenAppend(path, kTraceFileMode);
    if (h < 0) return false;
    // The head is added only to a file begun by a rotation, not to one that was empty without one.
    if (head != nullptr) text = sectionText(head->section, head->entries) + text;
  }
  const bool ok = FileWrite(h, text.data(), text.size()) == static_cast<int64_t>(text.size());
  FileClose(h);
  return ok;
}

ProfileEntries TraceReadSection(const std::string& path, std::string_view section) {
  ProfileEntries entries;
  std::string text;
  if (ReadLockedFile(path, &text) != kErrorSuccess) return entries;
  bool inside = false;
  for (std::string_view line : SplitLines(text)) {
    std::string_view t = trimBlanks(line);
    if (t.starts_with("[")) {
      t.remove_prefix(1);
      // Any line starting with "[" ends the section before it; text after "]" is ignored, and a
      // header with no "]" takes the whole rest as its name.
      inside = EqualsNoCase(trimBlanks(t.substr(0, t.find(']'))), trimBlanks(section));
      continue;
    }
    const size_t eq = t.find('=');
    if (!inside || t.empty() || t.front() == ';' || eq == std::string_view::npos) continue;
    const std::string key(trimBlanks(t.substr(0, eq)));
    const std::string value(trimBlanks(t.substr(eq + 1)));
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return EqualsNoCase(e.first, key); });
    if (it != entries.end()) {
      it->second = value;
    } else {
      entries.emplace_back(key, value);
    }
  }
  return entries;
}

}  // namespace platform
