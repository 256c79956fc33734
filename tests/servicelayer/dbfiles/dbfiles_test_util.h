// Shared pieces of the tests of the database files on the MIF compiler:
// installing a MIF file as the install command does (compile, write the
// BIF file, load it), and a small component with a path, an instrumented
// attribute and a table, in any language.
#ifndef TESTS_SERVICELAYER_DBFILES_DBFILES_TEST_UTIL_H_
#define TESTS_SERVICELAYER_DBFILES_DBFILES_TEST_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/dbfiles/db_compile_load.h"

namespace dbfilestest {

// Compiles `mif` into a BIF file in `scratch` and loads it into the open
// database: 0, or 527 when any step fails. The error file is the caller's.
inline uint32_t CompileAndLoad(const char* mif, const std::string& scratch) {
  return SlDbCompileAndLoad(mif, scratch.c_str());
}

// The uninstall command's database part, under its own snapshot: true
// once it is done for good.
inline bool Uninstall(uint32_t id) {
  if (!SlDbSnapshot()) return false;
  bool ok = DbDropComponent(id) == 0 && DbHdrBumpUpdateCount(DbHandle()) == 0 &&
            DbCommit(DbHandle()) == 0 && SlDbEndChange();
  if (!ok) (void)SlDbRestore(kSlDbFromSnapshot);
  return ok;
}

// The part of a dump about one component, without its id line; "" when
// the component is not in it.
inline std::string ComponentDump(const std::string& dump, uint32_t id) {
  std::string head = "component " + std::to_string(id) + "\n";
  size_t at = dump.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  size_t end = dump.find("\ncomponent ", at);
  if (end == std::string::npos) end = dump.rfind("\nend\n");
  return dump.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// The component "Sample" in `language`, its description and manufacturer
// `word`.
inline std::string SampleMif(const char* language, const char* word) {
  static constexpr char kText[] = R"(Language = "%s"
Start Component
  Name = "Sample"
  Description = "%s"
  Start Path
    Name = "Agent"
    Unix = "agent.so"
  End Path
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "Manufacturer"
      Id = 1
      Type = String(64)
      Value = "%s"
    End Attribute
    Start Attribute
      Name = "Level"
      Id = 2
      Type = Integer
      Value = *"Agent"
    End Attribute
  End Group
  Start Group
    Name = "Disks"
    Class = "Acme|Disk|001"
    Key = 1
    Start Attribute
      Name = "Unit"
      Id = 1
      Type = Integer
    End Attribute
    Start Attribute
      Name = "Label"
      Id = 2
      Type = String(12)
    End Attribute
  End Group
  Start Table
    Name = "Disks"
    Class = "Acme|Disk|001"
    Id = 2
    {1, "one"}
    {2, "two"}
    {3, "three"}
    {4, "four"}
  End Table
End Component
)";
  char buf[sizeof kText + 512];
  std::snprintf(buf, sizeof buf, kText, language, word, word);
  return buf;
}

}  // namespace dbfilestest

#endif  // TESTS_SERVICELAYER_DBFILES_DBFILES_TEST_UTIL_H_
