/*
 * Makes scratch files and recognises their names, which are a known prefix followed by six letters
 * or digits. The sweep lists the folder and removes only the names SlDbIsScratchName accepts, and
 * only files the removal call allows.
 */
#include "servicelayer/dbfiles/scratch_files.h"

#include <vector>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/path_trust.h"

namespace {

// What CreateTempFile appends to the prefix.
constexpr size_t kScratchRandomLength = 6;

// Only the ASCII ranges count, whatever the locale.
bool isLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string SlDbScratchFile(const char* dir, const char* prefix) {
  std::string path;
  platform::UniqueFile f(platform::Fs().createTemp(dir, prefix, &path));
  // Only the path is returned and the file stays on disk, empty. The result is "" when creation
  // failed.
  return f.valid() ? path : std::string();
}

bool SlDbIsScratchName(std::string_view name) {
  for (std::string_view prefix : {kSlScratchMifCopy, kSlScratchMifText, kSlScratchToken,
                                  kSlScratchBif}) {
    // The length check comes first: "install-bif-" is 12 bytes, so "install-bif-a1B2c3" must be
    // exactly 18.
    if (name.size() != prefix.size() + kScratchRandomLength || name.substr(0, prefix.size()) != prefix)
      continue;
    bool random = true;
    for (char c : name.substr(prefix.size())) random = random && isLetterOrDigit(c);
    if (random) return true;
  }
  return false;
}

uint32_t SlDbRemoveScratchFiles(const char* dir) {
  std::vector<std::string> names;
  // A null folder, or a listing that fails, removes nothing and returns 0.
  if (dir == nullptr || !platform::ListFiles(platform::JoinPath(dir, "*"), &names)) return 0;
  uint32_t removed = 0;
  for (const std::string& name : names) {
    if (SlDbIsScratchName(name) && platform::RemoveOwnRegularFile(platform::JoinPath(dir, name)))
      ++removed;
  }
  return removed;
}
