// What a BIF file cannot carry of an installed component variant, kept
// aside while the shrink rebuilds the database and put back on the rebuilt
// variant:
// - Enumeration names. A BIF file carries entries but no names: the loader
//   makes a name up from the id the component is loaded under and from the
//   order of use in the file, so a variant loaded under a temporary id (a
//   language variant) or grown by a group merge carries names that a load
//   of its exported file would not make again.
// - Tables without rows in groups without keys. The format only marks an
//   empty table for a keyed group; a keyless table whose rows were all
//   deleted would be lost.
// - The order of the enumeration and table chains. A group merged in below
//   the other groups has its enumerations and table behind theirs, while a
//   load creates them in group order.
//
// Thread-safety: none; under the global lock (or at start-up).
#ifndef SERVICELAYER_DBFILES_DB_VARIANT_EXTRAS_H_
#define SERVICELAYER_DBFILES_DB_VARIANT_EXTRAS_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "servicelayer/db/paged_file.h"

using DbCountedName = std::string;  // the bytes: u32 length, then the text

struct DbVariantExtras {
  // {group id, attribute id} -> the name of the attribute's enumeration.
  std::map<std::pair<uint32_t, uint32_t>, DbCountedName> enumByAttribute;
  // The names along the variant's enumeration chain.
  std::vector<DbCountedName> enumChain;
  // The group ids along the variant's table chain.
  std::vector<uint32_t> tableChain;
  // {group id, table name} of each keyless table without rows.
  std::vector<std::pair<uint32_t, DbCountedName>> emptyKeylessTables;
};

// Collects the extras of the variant. False when one of its records cannot
// be read.
[[nodiscard]] bool DbCollectVariantExtras(DbRef variant, DbVariantExtras* extras);

// Puts the extras back on the variant, the only variant of component
// `componentId` (the id it was loaded under): each enumeration gets the name
// collected for the first of its attributes that has one (others keep
// theirs); each keyless table without rows that the variant lacks is
// created; the enumeration and table chains are relinked in the collected
// order (records not in it follow in their own order). False when a record
// cannot be read or written.
[[nodiscard]] bool DbRestoreVariantExtras(uint32_t componentId, const DbVariantExtras& extras);

#endif  // SERVICELAYER_DBFILES_DB_VARIANT_EXTRAS_H_
