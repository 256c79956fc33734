// MifInstallFile: the one path from a MIF file into the open database. It
// compiles the file through a token table and the parser into a BIF file
// and loads that; the install command, the own MIF at start and the files
// dropped into "mifs" all come through here.
//
// Work files live in "mifdb" of the DMI path. Outside install mode they are
// fresh exclusive scratch files (mode 0600), removed before the call
// returns. In install mode ("-o INSTALL") each MIF keeps "<base>.tok" and
// "<base>.bif" there, with "<base>.src", a copy (mode 0600) of the MIF they
// were compiled from; when all three exist and the MIF is byte for byte that
// copy, the BIF is loaded without compiling. Another MIF of the same base
// name is compiled and replaces the three.
//
// The caller owns the error file (MifErrFileOpen) and the snapshot around
// the load: nothing is undone here on failure.
//
// Thread-safety: none; one compilation at a time under the global lock.
#ifndef SERVICELAYER_RUNTIME_INSTALL_MIF_INSTALL_H_
#define SERVICELAYER_RUNTIME_INSTALL_MIF_INSTALL_H_

#include <cstdint>
#include <string>

// 0; 525 a file error (the source, a work file, or a compiler file error
// 900); 527 the MIF does not compile or the database refuses it; 0x6005 a
// group with too many keys. `baseName` names the kept work files of
// install mode when the source is a copy (null: the source's own name).
[[nodiscard]] uint32_t MifInstallFile(const char* path, const char* baseName = nullptr);

// Removes the kept work files of install mode for base name `baseName`.
void MifRemoveKeptFiles(const std::string& baseName);

// The file name of `path` without its folder ("/" or "\") and extension.
[[nodiscard]] std::string MifBaseName(const char* path);

// How many compilations MifInstallFile ran (tests of the install mode).
[[nodiscard]] uint64_t MifInstallCompilations();

// The name of the MIF file being installed, for the statistics: at most
// kInstCurrentNameMax bytes are kept (a longer name is cut).
inline constexpr uint32_t kInstCurrentNameMax = 511;
void InstSetCurrentName(const char* name);
void InstClearCurrentName();
// Copies the name into `buffer` (cb bytes, terminated; "" when none).
void InstGetCurrentName(char* buffer, uint32_t cb);

#endif  // SERVICELAYER_RUNTIME_INSTALL_MIF_INSTALL_H_
