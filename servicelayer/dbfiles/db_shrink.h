// The shrink: rebuilds the database without the records that uninstalls,
// row deletions and value changes left unreachable. Every installed
// component variant is exported as a BIF file (db_export.h) into the live
// database's folder, listed in memory (ShrinkEntry), loaded into a fresh
// shrinkdb.dmi under the component ids it had (pass 1: first variants,
// pass 2: further language variants, linked back), with what the BIF
// format cannot carry put back (db_variant_extras.h), and the fresh file,
// once it sums to 0, replaces the live one with one atomic rename, so the
// live file is never missing and the old one stays unless the new one is
// whole, and takes the live file's mode and owner first.
//
//   <dir>/0.bif, 1.bif, ...  one per exported variant, in export order
//   <dir>/shrinkdb.dmi       the fresh database
// Every "*.bif" of the folder is deleted before and after a shrink, and so
// is a list file "biflist.tmp" that an older version left there.
//
// Runs at start before other threads; the live database must be open on
// entry and is closed when ShrinkDatabase returns (the caller reopens it).
// Not thread-safe.
#ifndef SERVICELAYER_DBFILES_DB_SHRINK_H_
#define SERVICELAYER_DBFILES_DB_SHRINK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "servicelayer/dbfiles/db_variant_extras.h"

// Results.
inline constexpr uint32_t kShrinkOk = 0;
// A BIF file could not be created (the export's 1), or the live database
// did not close after the export.
inline constexpr uint32_t kShrinkListFailed = 1;
inline constexpr uint32_t kShrinkNoDatabase = 2;      // the live file does not exist
inline constexpr uint32_t kShrinkLoadFailed = 3;      // a BIF file did not load
inline constexpr uint32_t kShrinkNoFiles = 4;         // walkers only: nothing found
inline constexpr uint32_t kShrinkNoPath = 5;          // no path could be built, or no memory
inline constexpr uint32_t kShrinkTargetFailed = 6;    // shrinkdb.dmi create or close
inline constexpr uint32_t kShrinkNotSwapped = 9;      // the old file is still in place
inline constexpr uint32_t kShrinkEmpty = 10;          // no component, or no folder
inline constexpr uint32_t kShrinkBifNotDeleted = 11;  // an old BIF file stays
inline constexpr uint32_t kShrinkBifNotClosed = 12;   // a BIF file did not close (the export's 12)
// A BIF file could not be written (the export's 14), or the walk over the
// old BIF files failed in a way it has no other result for.
inline constexpr uint32_t kShrinkBifWriteFailed = 14;
inline constexpr uint32_t kShrinkBadCopy = 15;        // the fresh file does not sum to 0

// The list file of older versions, removed when found.
inline constexpr char kShrinkListName[] = "biflist.tmp";
inline constexpr char kShrinkTargetName[] = "shrinkdb.dmi";
inline constexpr char kShrinkBifPattern[] = "*.bif";

// Shrinks the database at `livePath` (the open live database). 0 or a
// result above; 525 or 527 when a language variant could not be merged.
// On any failure the live file is the one that was there.
[[nodiscard]] uint32_t ShrinkDatabase(const char* livePath);

// One exported variant.
struct ShrinkEntry {
  std::string bif;          // the BIF file's path
  bool firstVariant = true;  // false: a further language variant
  uint32_t component = 0;   // the id it had and gets again
};

// Exports every variant, appends its entry to *list and collects each
// variant's extras, in list order, for the rebuild. 0, 5, or an export
// result (1, 12, 14; 3 for an unreadable variant).
[[nodiscard]] uint32_t ShrinkExportAll(const char* livePath, std::vector<ShrinkEntry>* list,
                                       std::vector<DbVariantExtras>* extras);

// Deletes every "*.bif" of the live file's folder: 0, 4 none found, or a
// result (5, 10, 11, 14).
[[nodiscard]] uint32_t ShrinkDeleteBifs(const char* livePath);

#endif  // SERVICELAYER_DBFILES_DB_SHRINK_H_
