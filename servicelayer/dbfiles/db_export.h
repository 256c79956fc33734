// The exporter: writes one installed component variant of the open
// database as a BIF file (widths 4, little-endian) that the BIF loader
// turns back into the same records: the component's strings, one path
// record per run of equally named path records, the groups in chain order
// with keys, attributes (access without and storage as bit 31, type,
// maximum size from the value record, enumeration entries, value) and the
// table cells row by row. A value supplied by instrumentation (type
// 0xFFFF0001) is written as value kind 1 with its counted path name, so it
// stays instrumented; an enumeration that several attributes share is
// written once.
//
// The variant's chains are walked from its record, so the result does not
// depend on the current language.
//
// Results: 0; 1 the file cannot be created; 12 it cannot be closed; 14 a
// write failed; -1 a record of the variant cannot be read. On any failure
// the file is deleted.
//
// Thread-safety: none; under the global lock (or at start-up before other
// threads run). Uses the BIF codec, which serves one file at a time.
#ifndef SERVICELAYER_DBFILES_DB_EXPORT_H_
#define SERVICELAYER_DBFILES_DB_EXPORT_H_

#include <cstdint>

#include "servicelayer/db/paged_file.h"

inline constexpr int kDbExportOk = 0;
inline constexpr int kDbExportCannotCreate = 1;
inline constexpr int kDbExportCannotClose = 12;
inline constexpr int kDbExportWriteFailed = 14;
inline constexpr int kDbExportUnreadable = -1;

[[nodiscard]] int DbExportComponent(DbRef variant, const char* path);

#endif  // SERVICELAYER_DBFILES_DB_EXPORT_H_
