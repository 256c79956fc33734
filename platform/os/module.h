// Loading the system's libraries. A library the system names "X.dll" is the
// shared object "libX.so" in the program's library directory: the directory
// of the running program, else "lib/" beside that directory (build/bin and
// build/lib). A library is always loaded by absolute path, never through a
// search path.
//
// ELF has no ordinals. A library whose exports have fixed ordinals also
// exports the table below under the name kOrdinalTableSymbol; a caller binds
// by ordinal through the loaded module. Modules load with RTLD_LOCAL so that
// two libraries exporting one name each answer through their own handle.
//
// Module is move-only and closes its handle when destroyed. Thread-safe
// (the dynamic loader serialises).
#ifndef PLATFORM_OS_MODULE_H_
#define PLATFORM_OS_MODULE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One entry of a library's ordinal table. The table ends with an entry whose
// ordinal is 0.
struct OrdinalEntry {
  uint32_t ordinal;
  const char* name;
  void* address;
};

// Every library with fixed ordinals exports a function of this name and
// type that returns its table, the table's version and its entry count.
inline constexpr const char kOrdinalTableSymbol[] = "DmiOrdinalTable";
inline constexpr uint32_t kOrdinalTableVersion = 1;
struct OrdinalTable {
  uint32_t version;        // kOrdinalTableVersion
  uint32_t count;          // entries before the terminating one
  const OrdinalEntry* entries;
};
using OrdinalTableFn = const OrdinalTable* (*)();

// A library whose load-time initialisation can fail stays loaded, answers
// its calls with a failure status and exports this probe, which returns 0
// when it attached, else that status.
inline constexpr const char kAttachStatusSymbol[] = "DmiAttachStatus";
using AttachStatusFn = uint32_t (*)();

// Declares the exported table function in a library's source:
//   DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable();
#define DMI_EXPORT extern "C" __attribute__((visibility("default")))

// "X.dll" (any case of ".dll") or "X" -> "libX.so"; a name that already ends
// in ".so" is kept. The base name keeps its case. A folder in front of the
// name ("sub/X.dll", "sub\\X.dll") stays in front, with "/" separators.
[[nodiscard]] std::string LibraryFileName(std::string_view systemName);

// The directory of the running program (from /proc/self/exe), no trailing
// "/"; read once per process. Empty when /proc/self/exe cannot be read.
[[nodiscard]] std::string ProgramDirectory();

// Why `systemName` may not name a library (it must stay inside the library
// directory): "an absolute path", "a path with \"..\"", "empty"; null
// when it may.
[[nodiscard]] const char* LibraryNameProblem(std::string_view systemName);

// The absolute path of library `systemName`: ProgramDirectory()/libX.so when
// that file exists, else <parent of ProgramDirectory()>/lib/libX.so when that
// exists, else the first form. A name LibraryNameProblem refuses gives ""
// (the last error 87); when the program directory is unknown the bare file
// name comes back. Load refuses both.
[[nodiscard]] std::string LibraryPath(std::string_view systemName);

// The folder of the loaded library (or program) whose code holds `address`,
// as the loader opened it (a link's folder, not its target's), made absolute
// against the current folder; "" when no loaded object holds it.
[[nodiscard]] std::string ModuleDirectoryOf(const void* address);

// The absolute path of library `systemName` (LibraryFileName) in the first
// of `folders` (absolute, in search order) that holds it as a file. "" when
// LibraryNameProblem refuses the name (the last error 87) or when no folder
// holds it (126).
[[nodiscard]] std::string FindLibraryIn(std::string_view systemName,
                                        const std::vector<std::string>& folders);

class Module {
 public:
  Module() = default;
  ~Module();
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Loads the library at the absolute path `path` (RTLD_NOW | RTLD_LOCAL).
  // A relative path, or one holding NUL, is refused with 87. On failure the
  // module is empty, the thread's last error and *error (when given) hold
  // 126 (not found or not loadable) or 87, and LastLoadError() tells why; on
  // success *error is 0.
  [[nodiscard]] static Module Load(const std::string& path, uint32_t* error = nullptr);
  // Load(LibraryPath(systemName)).
  [[nodiscard]] static Module LoadSystemLibrary(std::string_view systemName,
                                                uint32_t* error = nullptr);

  // The loader's own text for this thread's last failed Load, for logs: it
  // is no Win32 error and never reaches a caller's status.
  [[nodiscard]] static const std::string& LastLoadError();

  [[nodiscard]] bool loaded() const { return handle_ != nullptr; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // The address of exported `name` in this module, or null with the last
  // error 127.
  [[nodiscard]] void* Symbol(const char* name) const;
  // The address of the export with `ordinal` through the module's own
  // ordinal table, or null when the module has no table of a known version
  // or no such ordinal (the last error is then 127).
  [[nodiscard]] void* Ordinal(uint32_t ordinal) const;
  // The module's ordinal table, or null.
  [[nodiscard]] const OrdinalTable* Ordinals() const;
  // What the library's attach probe (kAttachStatusSymbol) reports: 0 when
  // it attached or has no probe, else the status its calls answer with.
  // A loader checks it after Load and logs or refuses a failed library.
  [[nodiscard]] uint32_t AttachStatus() const;

  template <typename Fn>
  [[nodiscard]] Fn SymbolAs(const char* name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }
  template <typename Fn>
  [[nodiscard]] Fn OrdinalAs(uint32_t ordinal) const {
    return reinterpret_cast<Fn>(Ordinal(ordinal));
  }

  // Unloads now; the module is empty afterwards.
  void Close();

  // True when the library at absolute `path` is loaded in this process
  // (by any handle); never loads it.
  [[nodiscard]] static bool IsLoaded(const std::string& path);

 private:
  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace platform

#endif  // PLATFORM_OS_MODULE_H_
