// The scratch files of installs in "mifdb": the private copy of a named
// MIF file or of a MIF text carried in a command, and the compiler's token
// and BIF files. Each is made fresh (mode 0600, exclusive) under a name of
// its prefix and six random letters or digits, and removed on every way
// out of the install; a run killed mid-install leaves its files behind, and
// the next start removes them (SlDbRemoveScratchFiles) before it installs
// anything. Thread-safe: no state.
#ifndef SERVICELAYER_DBFILES_SCRATCH_FILES_H_
#define SERVICELAYER_DBFILES_SCRATCH_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr char kSlScratchMifCopy[] = "mifcopy-";
inline constexpr char kSlScratchMifText[] = "miftext-";
inline constexpr char kSlScratchToken[] = "install-tok-";
inline constexpr char kSlScratchBif[] = "install-bif-";

// A fresh, empty scratch file of `prefix` in `dir`; its path, or "".
[[nodiscard]] std::string SlDbScratchFile(const char* dir, const char* prefix);

// True when `name` (a bare file name) is one a scratch file gets: a prefix
// above followed by exactly six letters or digits.
[[nodiscard]] bool SlDbIsScratchName(std::string_view name);

// Removes from `dir` every regular file of the service's own account whose
// name SlDbIsScratchName takes; links, folders and other accounts' files
// stay. The number removed. Call it only while no install can run.
uint32_t SlDbRemoveScratchFiles(const char* dir);

#endif  // SERVICELAYER_DBFILES_SCRATCH_FILES_H_
