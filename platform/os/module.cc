/*
 * Maps the system's library names to absolute shared-object paths and loads them through Module,
 * which owns one dlopen handle and its path. LibraryNameProblem keeps a name inside the library
 * directory, LibraryFileName turns it into a file name, and LibraryPath or FindLibraryIn pick the
 * folder that holds that file. Load opens only absolute paths, with RTLD_NOW | RTLD_LOCAL. A
 * loaded Module answers lookups by name through dlsym, or by ordinal through the table the library
 * itself exports, and failed loads leave the loader's text in a per-thread string.
 */
#include "platform/os/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/os/file.h"
#include "platform/os/text.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

// Per thread, so one thread's failed Load never overwrites the text another thread is about to
// log.
thread_local std::string tLastLoadError;

// dlerror() text is only valid until the next dl* call of the thread.
std::string TakeDlError() {
  // Reading dlerror() also clears it, so the text is copied at once.
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// Doubles the buffer (256, 512, ...) until readlink fills less than all of it, because a result
// exactly the buffer's size may be cut short; on a read error the last error is set and "" comes
// back.
std::string ReadProgramDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      return std::string();
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    // The link may have been cut to the buffer's size: try a bigger one.
    buf.resize(buf.size() * 2);
  }
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return std::string();
  // A program at the root gives "/", not "".
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

// "/a/b" -> "/a"; "/a" -> "/".
std::string ParentDirectory(const std::string& dir) {
  size_t slash = dir.rfind('/');
  // A path with no slash also gives "/".
  if (slash == std::string::npos || slash == 0) return std::string("/");
  return dir.substr(0, slash);
}

}  // namespace

// For example, "sub\\Foo.DLL" splits into folder "sub/" and base "Foo.DLL"; ".DLL" matches without
// regard to case, and the result is "sub/libFoo.so".
std::string LibraryFileName(std::string_view systemName) {
  // A folder in front of the name stays; the system's paths may use "\".
  size_t cut = systemName.find_last_of("/\\");
  std::string folder;
  std::string_view base = systemName;
  if (cut != std::string_view::npos) {
    folder.assign(systemName.substr(0, cut + 1));
    for (char& c : folder) {
      if (c == '\\') c = '/';
    }
    base = systemName.substr(cut + 1);
  }
  if (EndsWithNoCase(base, ".so")) return folder + std::string(base);
  if (EndsWithNoCase(base, ".dll")) base.remove_suffix(4);
  return folder + "lib" + std::string(base) + ".so";
}

std::string ProgramDirectory() {
  // The running program does not move: one reading serves the process.
  static const std::string dir = ReadProgramDirectory();
  return dir;
}

const char* LibraryNameProblem(std::string_view systemName) {
  if (systemName.empty()) return "empty";
  if (systemName.front() == '/') return "an absolute path";
  std::string_view rest = systemName;
  // Each part between "/" or "\" separators is checked, so "a/../b" and "a\..\b" are both refused,
  // while a part such as "..x" is allowed.
  while (!rest.empty()) {
    size_t sep = rest.find_first_of("\\/");
    if (rest.substr(0, sep) == "..") return "a path with \"..\"";
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return nullptr;
}

std::string LibraryPath(std::string_view systemName) {
  if (LibraryNameProblem(systemName) != nullptr) {
    SetLastError(kErrorInvalidParameter);
    return std::string();
  }
  const std::string file = LibraryFileName(systemName);
  const std::string dir = ProgramDirectory();
  // The bare file name is not absolute, so Load refuses it with 87.
  if (dir.empty()) return file;
  std::string beside = JoinPath(dir, file);
  if (GetPathKind(beside) == PathKind::kFile) return beside;
  std::string inLib = JoinPath(JoinPath(ParentDirectory(dir), "lib"), file);
  if (GetPathKind(inLib) == PathKind::kFile) return inLib;
  // When neither file exists, Load is given the path beside the program and fails there.
  return beside;
}

std::string ModuleDirectoryOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0') {
    return std::string();
  }
  std::string file = info.dli_fname;
  // A relative loader name is made absolute against the folder current at this call.
  if (file.front() != '/') {
    std::string cwd(4096, '\0');
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::string();
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    file = JoinPath(cwd, file);
  }
  return ParentDirectory(file);
}

std::string FindLibraryIn(std::string_view systemName, const std::vector<std::string>& folders) {
  if (LibraryNameProblem(systemName) != nullptr) {
    SetLastError(kErrorInvalidParameter);
    return std::string();
  }
  const std::string file = LibraryFileName(systemName);
  for (const std::string& folder : folders) {
    // Empty and relative folders are skipped, so the search never depends on the current folder.
    if (folder.empty() || folder.front() != '/') continue;
    std::string path = JoinPath(folder, file);
    if (GetPathKind(path) == PathKind::kFile) return path;
  }
  SetLastError(kErrorModNotFound);
  return std::string();
}

Module::~Module() { Close(); }

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {
  // Cleared explicitly so that a moved-from Module is wholly empty and its destructor does
  // nothing.
  other.path_.clear();
}

Module& Module::operator=(Module&& other) noexcept {
  // Without this guard, a self-move would Close and unload the very handle it keeps.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

Module Module::Load(const std::string& path, uint32_t* error) {
  Module m;
  uint32_t rc = kErrorSuccess;
  // A NUL inside the string would cut c_str() short and open a different path; the error text
  // shows only the part before the NUL.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    rc = kErrorInvalidParameter;
    tLastLoadError = "not an absolute path: \"" + path.substr(0, path.find('\0')) + "\"";
  } else {
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      rc = kErrorModNotFound;
      tLastLoadError = TakeDlError();
    } else {
      m.handle_ = handle;
      m.path_ = path;
    }
  }
  if (rc != kErrorSuccess) SetLastError(rc);
  if (error != nullptr) *error = rc;
  return m;
}

Module Module::LoadSystemLibrary(std::string_view systemName, uint32_t* error) {
  return Load(LibraryPath(systemName), error);
}

const std::string& Module::LastLoadError() { return tLastLoadError; }

void* Module::Symbol(const char* name) const {
  void* address = nullptr;
  if (handle_ != nullptr && name != nullptr) address = ::dlsym(handle_, name);
  // An empty module or a null name also ends here with 127.
  if (address == nullptr) SetLastError(kErrorProcNotFound);
  return address;
}

const OrdinalTable* Module::Ordinals() const {
  if (handle_ == nullptr) return nullptr;
  void* entry = ::dlsym(handle_, kOrdinalTableSymbol);
  if (entry == nullptr) return nullptr;
  const OrdinalTable* table = reinterpret_cast<OrdinalTableFn>(entry)();
  // A table of another version, or one without entries, counts as no table.
  if (table == nullptr || table->version != kOrdinalTableVersion || table->entries == nullptr) {
    return nullptr;
  }
  return table;
}

uint32_t Module::AttachStatus() const {
  if (handle_ == nullptr) return 0;
  void* probe = ::dlsym(handle_, kAttachStatusSymbol);
  // An empty module or a library without the probe reports 0.
  return probe != nullptr ? reinterpret_cast<AttachStatusFn>(probe)() : 0;
}

void* Module::Ordinal(uint32_t ordinal) const {
  const OrdinalTable* table = ordinal != 0 ? Ordinals() : nullptr;
  if (table != nullptr) {
    // Binding happens once per import at load time, and a table holds a few
    // hundred entries at most: a scan is enough.
    for (uint32_t i = 0; i < table->count && table->entries[i].ordinal != 0; ++i) {
      // The scan stops at count or at the ordinal-0 entry, whichever comes first; a match with a
      // null address ends the search with 127.
      if (table->entries[i].ordinal != ordinal) continue;
      if (table->entries[i].address != nullptr) return table->entries[i].address;
      break;
    }
  }
  SetLastError(kErrorProcNotFound);
  return nullptr;
}

bool Module::IsLoaded(const std::string& path) {
  // RTLD_NOLOAD gives a handle only when the library is already loaded, and it adds a reference,
  // which dlclose then releases.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

void Module::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
  path_.clear();
}

}  // namespace platform
