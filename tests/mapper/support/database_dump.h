// The mapping database as text, for tests and the test host: one line per
// component, group and row, in database order, ids as 0x%08X.
//
//   component ID state N ident IDENTIFIER view RELPATH
//     group ID class "CLASS" view GROUPVIEW keys N,N... | keys none
//       row ID [provisional] path RELPATH keys N=TEXT... | keys none
//
// A row is a row of the group's first attribute; its path and key texts are
// that cell's. Thread-safety: as the database's reads (the caller keeps
// writers out).
#ifndef TESTS_MAPPER_SUPPORT_DATABASE_DUMP_H_
#define TESTS_MAPPER_SUPPORT_DATABASE_DUMP_H_

#include <string>

class CBrenthal;

std::string DumpDatabase(CBrenthal& database);

#endif  // TESTS_MAPPER_SUPPORT_DATABASE_DUMP_H_
