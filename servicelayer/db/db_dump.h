// A stable text rendering of the open database: its header, and every
// component with each language variant, its paths, enumerations, groups
// (class, id, keys), attributes (id, name, type, access, storage, maximum
// size, value or "instrumented") and table rows. The format is documented
// in docs/sldb-dump.md; tools/sldb-dump prints it, and tests compare
// databases with it.
//
// The dump reads records as they are linked on disk (every variant, not
// only the one of the current language); it writes nothing. A damaged link
// ends its chain with a "damaged" line instead of a fault or a hang.
//
// Thread-safety: none; the caller holds the global lock.
#ifndef SERVICELAYER_DB_DB_DUMP_H_
#define SERVICELAYER_DB_DB_DUMP_H_

#include <string>

struct DbDumpOptions {
  // Leave out the header and checksum lines, which differ between two
  // otherwise equal databases (creation time, balance, layout).
  bool contentOnly = false;
};

// Appends the dump of the open database to *out; false (with what was
// dumped so far) when no database is open, and false after a last line
// "truncated" when a damaged file would make the dump grow past a budget
// proportional to the file's size (chains that share or loop back on
// records).
bool DbDump(const DbDumpOptions& options, std::string* out);

#endif  // SERVICELAYER_DB_DB_DUMP_H_
