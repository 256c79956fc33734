// The MIF compiler's context: every piece of state of its stages (source
// reader, lexer, error reporting, token table and matcher, parser and the
// parsed model) in one object, so that a compilation starts from a known
// state and nothing of one compilation leaks into the next.
//
// MifCompilerReset ends a compilation: it closes the source and the token
// table, resets every stage and releases scratch arena 0, which holds the
// parsed model. Two things outlive it by design: the token counter (token
// numbers stay distinct across token tables) and the last error number
// (the install command reads it right after a failed step).
//
// One compilation at a time, under the service layer's global lock; the
// stages' functions are the only users of these fields.
#ifndef SERVICELAYER_MIF_MIF_CONTEXT_H_
#define SERVICELAYER_MIF_MIF_CONTEXT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/file.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_lexer.h"
#include "servicelayer/mif/mif_list_index.h"
#include "servicelayer/mif/mif_model.h"
#include "servicelayer/mif/mif_source.h"
#include "servicelayer/mif/mif_token_match.h"
#include "servicelayer/mif/mif_token_table.h"

struct MifLexState {
  int state = 0;
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t width = 1;
  uint32_t escapeLimit = 0xFF;
  uint32_t textLength = 0;
  uint32_t tokenColumn = 0;
  uint32_t escapeColumn = 0;
  uint32_t escapeBase = 0;
  uint32_t escapeDigits = 0;
  uint32_t escapeValue = 0;
  uint32_t numberBase = 10;
  uint32_t numberChars = 0;
  MifScanToken token = {};
};

struct MifErrState {
  platform::FileHandle file = platform::kInvalidFile;
  std::string path;
  int16_t maxSeverity = 0;
  uint16_t lastError = 0;
  std::string fileFailure;  // MifErrFileFailure
  uint8_t* bufStart = nullptr;  // the caller's error-text buffer
  uint8_t* bufWrite = nullptr;
  uint32_t bufSize = 0;
  uint32_t bufRemaining = 0;
};

// What a decoded-token slot holds: the record it was decoded from and the
// table's write count then (a record is decoded again once the table was
// written since).
struct MifTokDecoded {
  OsFile file = kOsInvalidFile;
  DbRef ref;
  uint32_t writes = 0;
};

struct MifTokState {
  OsFile file = kOsInvalidFile;
  std::string path;  // named in the cause of a failed access
  uint32_t writes = 0;  // writes into the table so far
  // The table's own image of its pages 1.. (mif_token_table.cc): pages
  // [imageFirst, imageFirst + image.size() / 512) of the file, of which
  // those below imageWritten are in the file too. While `whole` the image
  // holds every page of the built table and the walk reads it in place of
  // the file; records below builtEnd were written by the build.
  std::vector<uint8_t> image;
  uint32_t imageFirst = 1;
  uint32_t imageWritten = 1;
  bool whole = false;
  bool building = false;  // between the build's start and its last write
  DbRef alloc;     // the build's allocation pointer
  DbRef builtEnd;  // where the build's allocations ended
  MifTokDecoded currentFrom;
  MifTokDecoded recordFrom;
  // While `whole` after a build: every record of the chain decoded once,
  // in chain order (which is also the order of their places in the file),
  // and the cursor's index into it (kTokNoIndex: the cursor is on no
  // decoded record and the walk decodes from the table).
  std::vector<MifToken> decoded;
  uint32_t cursorIndex = kTokNoIndex;
  DbRef cursor;
  uint32_t width = 1;  // of the source the table was built from
  MifToken record = {};  // TokReadRecord's copy
  MifToken current = {};
  TokMatchResult match = {};
  TokClauseResult clauses = {};
  uint8_t text[kMifTokenTextSize + 2] = {};
  uint8_t bytes[kMifTokenTextSize + 2] = {};
  uint8_t counted[kMifCountedHeader + kMifTokenTextSize] = {};
};

struct MifAttrTypeCacheEntry {
  const MifGroup* group = nullptr;
  uint32_t type = 0;
  bool valid = false;
};
inline constexpr uint32_t kMifAttrTypeCacheSize = 20;

// The lookup indexes of the parsed model's lists (mif_list_index.h); a
// counted string is keyed by its bytes, length included.
struct MifModelIndex {
  MifListIndex<MifGroup, uint32_t> groupById;  // groups with an Id
  MifListIndex<MifGroup, std::string> groupByClass;
  MifListIndex<MifTable, uint32_t> tableByGroup;
  MifListIndex<MifPath, std::string> pathByName;
  MifListIndex<MifEnum, std::string> enumByName;  // named enumerations
  MifListIndex<MifEnum, std::pair<const MifGroup*, uint32_t>> enumByAttr;  // inline ones
  // A group's own attributes by id, per group.
  std::map<const MifGroup*, MifListIndex<MifAttr, uint32_t>> attrById;
};

struct MifParseState {
  MifSection section = MifSection::kNone;
  uint8_t* name = nullptr;      // counted, source encoding
  uint8_t* language = nullptr;  // counted, 8-bit
  DbRef description;
  DbRef pragma;
  MifPath* firstPath = nullptr;
  MifPath* lastPath = nullptr;
  MifEnum* firstEnum = nullptr;
  MifEnum* lastEnum = nullptr;
  MifGroup* firstGroup = nullptr;
  MifGroup* lastGroup = nullptr;
  MifTable* firstTable = nullptr;
  MifTable* lastTable = nullptr;
  bool tooManyKeys = false;
  MifAttrTypeCacheEntry typeCache[kMifAttrTypeCacheSize];
  uint8_t int64Value[8] = {};
  MifModelIndex index;
};

struct MifContext {
  MifSrcState src;
  MifLexState lex;
  MifErrState err;
  MifTokState tok;
  MifParseState parse;
  uint32_t tokenCounter = 1;  // never reset
};

// The one context of the process, inline: every stage reaches it on each
// character and token.
inline MifContext g_mifContext;
[[nodiscard]] inline MifContext& MifCtx() { return g_mifContext; }

// Ends a compilation (see above). The error file, when one is open, is
// closed first.
void MifCompilerReset();

#endif  // SERVICELAYER_MIF_MIF_CONTEXT_H_
