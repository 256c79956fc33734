/*
 * Thin wrappers over platform file calls that turn their results into the 0/-1 style codes of the
 * header. The path helpers split a path at its last "\" or "/" by a plain scan. DirWalk lists a
 * wildcard pattern first, builds each file's path from the pattern's folder, and only then hands
 * the paths one by one to a callback that may stop the walk.
 */
#include "common/file_util.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/win32_error.h"

int FileExists(const char* path) {
  if (path == nullptr) return 0;
  // Every kind other than missing, including an unknown result, counts as existing.
  return platform::GetPathKind(path) == platform::PathKind::kMissing ? 0 : 1;
}

int FileDelete(const char* path) {
  return path != nullptr && platform::DeleteFile(path) ? 0 : -1;
}

const char* FileBaseName(const char* path) {
  if (path == nullptr) return nullptr;
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

int DirCreate(const char* path) {
  if (path == nullptr) return -1;
  if (platform::CreateDirectory(path)) return 0;
  // Of all failures, only an already-exists error gets its own code.
  return platform::LastError() == platform::kErrorAlreadyExists ? 183 : -1;
}

int FileChmod(const char* path, uint32_t mode) {
  return path != nullptr && platform::SetFileMode(path, mode) ? 0 : -1;
}

int FileMakeWritable(const char* path) {
  return path != nullptr && platform::AddOwnerWrite(path) ? 0 : -1;
}

char* PathJoin(const char* path, const char* name) {
  size_t dirLength = 0;
  // FileBaseName points just past the last separator, so the difference is the folder part with
  // its separator: "a/b/c" gives 4 and keeps "a/b/".
  if (path != nullptr) dirLength = static_cast<size_t>(FileBaseName(path) - path);
  size_t nameLength = name != nullptr ? std::strlen(name) : 0;
  // The extra byte is the terminator, so with both parts empty the result is an empty text, not
  // null.
  auto* out = static_cast<char*>(std::malloc(dirLength + nameLength + 1));
  if (out == nullptr) return nullptr;
  if (dirLength != 0) std::memcpy(out, path, dirLength);
  if (nameLength != 0) std::memcpy(out + dirLength, name, nameLength);
  out[dirLength + nameLength] = '\0';
  return out;
}

int DirWalk(const char* pattern, DirWalkCallback callback, DirWalkContext* context) {
  // The count is reset before any check, so even a refused null pattern leaves it at 0.
  context->count = 0;
  if (pattern == nullptr) return kDirWalkFailed;
  std::vector<std::string> names;
  if (!platform::ListFiles(pattern, &names)) {
    uint32_t err = platform::LastError();
    // A missing folder and a pattern that matches nothing both come back as kDirWalkNoDirectory.
    if (err == platform::kErrorPathNotFound || err == platform::kErrorFileNotFound) {
      return kDirWalkNoDirectory;
    }
    return err == platform::kErrorOutOfMemory ? kDirWalkNoMemory : kDirWalkFailed;
  }
  // The paths of what was listed: a "\" in the pattern's folder part is a
  // separator, and the path handed back must name the file that exists.
  const bool bare = std::strpbrk(pattern, "\\/") == nullptr;
  const std::string folder = bare ? std::string() : platform::WildcardFolder(pattern);
  for (const std::string& name : names) {
    std::string path;
    try {
      path = bare ? name : platform::JoinPath(folder, name);
    } catch (const std::bad_alloc&) {
      // A memory failure mid-walk leaves context->count at the number of files already handed out.
      return kDirWalkNoMemory;
    }
    int goOn = callback(path.c_str(), context);
    // The count is raised before the stop test, so a stopped walk also counts the file whose
    // callback stopped it.
    ++context->count;
    if (goOn == 0) return kDirWalkStopped;
  }
  return kDirWalkDone;
}
