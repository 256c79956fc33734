// The BIF loader: reads one BIF file (bif_format.h) and creates its
// component in the open database through the object store: the component
// record with its strings, one path record per path and environment, the
// groups in every language variant of the component (each made while the
// variant's language is current, through the language switch of
// servicelayer/db/db_lang_switch.h), their keys, attributes with
// enumerations and default values, and the table cells.
//
// Enumerations: entries that several attributes of the file share become
// one enumeration of the component named "Enum<ordinal>(<component id>)",
// the ordinal counting distinct entry offsets in the order the file's
// attributes meet them; any other becomes "Enum(<component id>, <group
// id>, <attribute id>)" of no component. An enumeration of that name that
// exists already is used as it is.
//
// A hostile file is refused before it costs more than its size: besides
// the codec's checks (every count against the file's size), the records
// that the file's lists reference, with shared enumeration entries counted
// once, must fit in the file's bytes; otherwise the file is unreadable.
//
// Results: 0 loaded; 1 the file cannot be opened, a database step failed
// (a refused creation, a group whose class another group of the component
// has with another definition: error 3652, a string above 508 bytes, a
// value whose counted size is above 512, a table cell whose attribute is
// not in its group); 2 the file could not be read (MIF error 4900, the
// last error number 900). Nothing is undone on failure: the install paths
// take a database snapshot before and restore it.
//
// Memory: scratch blocks of arena 0, freed before the load returns.
// Thread-safety: none; under the global lock, one load at a time.
#ifndef SERVICELAYER_MIF_BIF_LOADER_H_
#define SERVICELAYER_MIF_BIF_LOADER_H_

#include <cstdint>

inline constexpr int kBifLoadOk = 0;
inline constexpr int kBifLoadFailed = 1;
inline constexpr int kBifLoadUnreadable = 2;

[[nodiscard]] int BifLoadFile(const char* path);
// Empties the loader's scratch state (the enumeration-use list).
void BifLoadReset();

#endif  // SERVICELAYER_MIF_BIF_LOADER_H_
