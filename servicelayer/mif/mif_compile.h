// One MIF compilation from a source file to the parsed model: the source
// reader and lexer fill a token table, the parser reads it. The error file
// and the caller's error-text buffer (mif_error.h) are the caller's to
// open before and close after; MifCompilerReset (mif_context.h) ends the
// compilation and releases the model. One compilation at a time, under
// the service layer's global lock.
#ifndef SERVICELAYER_MIF_MIF_COMPILE_H_
#define SERVICELAYER_MIF_MIF_COMPILE_H_

#include <cstdint>
#include <string>

inline constexpr int16_t kMifCompileFailed = 2000;  // results above it fail

enum class MifCompileIo : uint16_t {
  kOk = 0,
  kSourceMissing = 1,   // the source cannot be opened
  kSourceShort = 2,     // shorter than 2 bytes, or its size cannot be had
  kTokenTable = 3,      // the token-table file cannot be created
};

// Compiles `source` through the token table at `tokenTable` (created or
// replaced; the caller deletes it after MifCompilerReset). Returns the
// highest severity x 1000 (4000 after a FATAL report); *io tells a file
// that could not be opened, in which case the result is 4000 and nothing
// is reported.
int16_t MifCompile(const char* source, const char* tokenTable, MifCompileIo* io);

// A text form of the parsed model, one line per item, independent of the
// source's encoding but for the language line (the first): names and
// strings of a UCS-2 source are shown as their 8-bit text, units above
// 255 as \u{XXXX}.
[[nodiscard]] std::string MifModelDump();

#endif  // SERVICELAYER_MIF_MIF_COMPILE_H_
