// The BIF writer: writes the parsed component of the MIF compiler's
// context (mif_model.h, after a successful parse) into a BIF file
// (bif_format.h) through the codec, widths of 4, little-endian. Lists are
// reserved at the write cursor first and their records' strings and
// children written behind them, so a parent always precedes what it
// points to. Groups go in ascending id, attributes in ascending id, table
// cells in row order; an enumeration shared by several attributes is
// written once. An enumeration whose entries are missing is written with
// count 0 and offset 0.
//
// Descriptions, pragmas and enumeration symbols are read from the token
// table (TokGetString), which must still be open.
//
// Failure: any file error (MIF error 4900, bif_codec.h), of the BIF file
// or of the token table, returns 2 and leaves the partial file behind;
// the next BifGenFile to the same path deletes it first.
//
// Thread-safety: none; one compilation at a time under the global lock.
#ifndef SERVICELAYER_MIF_BIF_WRITER_H_
#define SERVICELAYER_MIF_BIF_WRITER_H_

#include <cstdint>

inline constexpr int kBifGenOk = 0;
inline constexpr int kBifGenFailed = 2;

// Removes any file at `path`, then writes the component there. 0 or 2.
[[nodiscard]] int BifGenFile(const char* path);
// Forgets the file and the cursor (the compiler reset).
void BifGenReset();

#endif  // SERVICELAYER_MIF_BIF_WRITER_H_
