// The MIF parser's driver and component level: the Language clause, the
// Component statement, the Path statement, the Description and Pragma
// clauses, and the accessors of the component, language and paths for the
// BIF writer. The parser walks a built token table (mif_token_table.h);
// errors inside a statement report (mif_error.h) and skip to the
// statement's "End", so one run reports as much as it can; a FATAL report
// ends the run through MifParseComponent, the stage entry.
//
// The model (mif_model.h) lives in arena 0 until MifCompilerReset.
// Returned counted strings point into the arena or into the token table's
// static buffers (descriptions and pragmas, overwritten by the next text
// fetch). One compilation at a time; not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_PARSER_H_
#define SERVICELAYER_MIF_MIF_PARSER_H_

#include <cstdint>

#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/mif_model.h"

inline constexpr uint16_t kMifLangMalformed = 0x6100;
inline constexpr uint16_t kMifLangBadCharset = 0x6101;
inline constexpr uint32_t kMifLanguageSize = 16;  // "xx|yy|iso8859-1" and a NUL

// Section 0 and the match results cleared; called before every parse.
void MifParseReset();
// Parses the whole token table (the cursor on its start record). A stage
// entry: the highest severity x 1000, or 4000 after a FATAL report.
int16_t MifParseComponent();

// The steps of the component level; each expects the cursor behind what
// its caller matched.
void MifParseComponentBody();
void MifParseLanguageClause();
void MifParsePath();
// True when the clause's last match matched: false when the keyword is
// absent (nothing consumed) or its "=" or string is missing.
bool MifParseDescriptionClause(DbRef* slot);
bool MifParsePragmaClause(DbRef* slot);

// Writes the normalised language ("en" and "US" for empty parts,
// "iso8859-1" for an empty character set) into `out` (kMifLanguageSize
// bytes, terminated). 0, kMifLangMalformed or kMifLangBadCharset.
uint16_t MifNormalizeLanguage(char* out, const char* text, uint32_t length);

// The parsed component.
[[nodiscard]] const uint8_t* MifComponentGetName();
[[nodiscard]] const uint8_t* MifComponentGetLanguage();
[[nodiscard]] const uint8_t* MifComponentGetDescription();
[[nodiscard]] const uint8_t* MifComponentGetPragma();

// Paths, n and m from 1; slots are taken in environment-code order.
[[nodiscard]] uint32_t MifPathCount();
[[nodiscard]] const uint8_t* MifPathGetName(uint32_t n);
[[nodiscard]] uint32_t MifPathOsCount(uint32_t n);
// Environment code of the m-th filled slot, 0 when none.
[[nodiscard]] uint32_t MifPathGetOs(uint32_t n, uint32_t m);
// File name of the m-th filled slot; null for a direct interface.
[[nodiscard]] const uint8_t* MifPathGetFile(uint32_t n, uint32_t m);
[[nodiscard]] int MifPathExists(const uint8_t* counted);
void MifPathListFree();

#endif  // SERVICELAYER_MIF_MIF_PARSER_H_
