// Compiling one MIF file and loading it into the open database, as an
// install does: the compiler with its token table, the BIF writer while
// that table is still open, the compiler reset, then the BIF loader. The
// token table and the BIF file are scratch files in a folder the caller
// names and are removed before it returns; the caller owns the error file
// (MifErrFileOpen) and the snapshot around the load.
//
// Thread-safety: none; one compilation at a time under the global lock.
#ifndef SERVICELAYER_DBFILES_DB_COMPILE_LOAD_H_
#define SERVICELAYER_DBFILES_DB_COMPILE_LOAD_H_

#include <cstdint>

// 0, or 527 (kSlErrBadMifFile) when the file does not compile, its BIF
// cannot be written or the database refuses it, or 525 when the scratch
// files cannot be made.
[[nodiscard]] uint32_t SlDbCompileAndLoad(const char* mif, const char* scratchDir);

#endif  // SERVICELAYER_DBFILES_DB_COMPILE_LOAD_H_
