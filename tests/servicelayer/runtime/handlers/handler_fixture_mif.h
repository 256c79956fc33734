// The MIF texts the command handlers' tests and fuzz target install: the
// service layer's own component (id 1 when installed first) with its
// security group 3 and a policy table, and the fixture component with
// scalar attributes of every access mode, a table keyed by a date and a
// table whose second attribute has no default. Header-only, no test
// framework.
#ifndef TESTS_SERVICELAYER_RUNTIME_HANDLERS_HANDLER_FIXTURE_MIF_H_
#define TESTS_SERVICELAYER_RUNTIME_HANDLERS_HANDLER_FIXTURE_MIF_H_

#include <string>

namespace handlertest {

// A 1000-character description does not fit a database string record
// (508 bytes), so the pieces are shown with 300 characters in a small
// confirm buffer.
inline const std::string &LongDescription() {
  // Built once, on the first call, by the immediately called lambda. Later calls return the same
  // string, so the returned reference stays valid for the rest of the program.
  static const std::string text = [] {
    std::string s;
    // Each round appends one letter, so the loop ends at exactly 300 characters with the alphabet
    // repeating. Position 26 is 'a' again, and position 299 is 'a' + 299 % 26, which is 'n'.
    for (int i = 0; s.size() < 300; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  return text;
}

// Groups 1 and 3 carry ids, while the policy group has no Id but a Key naming attribute 1. The
// table of the same class gets id 4, and its row lists values in attribute order, so {1, "allow"}
// is Rule 1 and Text "allow".
inline std::string SlMif() {
  return R"(Language = "en|US|iso8859-1"
Start Component
  Name = "Service Layer"
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "Manufacturer"
      Id = 1
      Type = String(64)
      Value = "Quennel"
    End Attribute
  End Group
  Start Group
    Name = "Command Security"
    Class = "Quennel|Command Security|001"
    Id = 3
    Start Attribute
      Name = "Library"
      Id = 1
      Access = Read-Only
      Type = String(64)
      Value = "none"
    End Attribute
    Start Attribute
      Name = "Flags"
      Id = 2
      Access = Read-Write
      Type = Integer
      Value = 0
    End Attribute
  End Group
  Start Group
    Name = "Policy"
    Class = "DMTF|POLICY_DB|001"
    Key = 1
    Start Attribute
      Name = "Rule"
      Id = 1
      Type = Integer
    End Attribute
    Start Attribute
      Name = "Text"
      Id = 2
      Type = String(16)
      Value = ""
    End Attribute
  End Group
  Start Table
    Name = "Policy"
    Class = "DMTF|POLICY_DB|001"
    Id = 4
    {1, "allow"}
  End Table
End Component
)";
}

// The group ids match the constants in handler_test_util.h: ComponentID 1, Scalars 2, the Stamps
// table 3 and the Notes table 4. The Scalars attributes cover Read-Only, Read-Write, Write-Only
// and no Access line. They also cover the special values Unsupported and Unknown, and *"Agent",
// which names the path declared above.
inline std::string FixtureMif() {
  // The raw string stops right after the opening quote of Description, so the long text can be
  // spliced in; the next raw string resumes with the closing quote. Each Stamps row begins with a
  // 25-character date as its key. The Notes row fills Text even though that attribute has no
  // default.
  return std::string(R"(Language = "en|US|iso8859-1"
Start Component
  Name = "Fixture"
  Description = ")") +
         LongDescription() + R"("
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
      Value = "Acme"
    End Attribute
  End Group
  Start Group
    Name = "Scalars"
    Class = "Acme|Scalars|001"
    Id = 2
    Start Attribute
      Name = "Fixed"
      Id = 1
      Access = Read-Only
      Type = Integer
      Value = 5
    End Attribute
    Start Attribute
      Name = "Label"
      Id = 2
      Access = Read-Write
      Type = String(16)
      Value = "abc"
    End Attribute
    Start Attribute
      Name = "Secret"
      Id = 3
      Access = Write-Only
      Type = Integer
    End Attribute
    Start Attribute
      Name = "Legacy"
      Id = 4
      Type = Integer
      Value = Unsupported
    End Attribute
    Start Attribute
      Name = "When"
      Id = 5
      Access = Read-Write
      Type = Date
      Value = "19990102030405.000000+060"
    End Attribute
    Start Attribute
      Name = "Live"
      Id = 6
      Access = Read-Write
      Type = Integer
      Value = *"Agent"
    End Attribute
    Start Attribute
      Name = "Mystery"
      Id = 7
      Access = Read-Write
      Type = String(8)
      Value = Unknown
    End Attribute
    Start Attribute
      Name = "Big"
      Id = 8
      Access = Read-Write
      Type = String(600)
      Value = ""
    End Attribute
  End Group
  Start Group
    Name = "Stamps"
    Class = "Acme|Stamp|001"
    Key = 1
    Start Attribute
      Name = "Stamp"
      Id = 1
      Type = Date
    End Attribute
    Start Attribute
      Name = "Label"
      Id = 2
      Access = Read-Write
      Type = String(12)
      Value = "none"
    End Attribute
    Start Attribute
      Name = "Size"
      Id = 3
      Access = Read-Write
      Type = Integer
      Value = 0
    End Attribute
  End Group
  Start Table
    Name = "Stamps"
    Class = "Acme|Stamp|001"
    Id = 3
    {"19990101000000.000000+000", "one", 1}
    {"20000101000000.000000+000", "two", 2}
    {"20010101000000.000000+000", "three", 3}
  End Table
  Start Group
    Name = "Notes"
    Class = "Acme|Note|001"
    Key = 1
    Start Attribute
      Name = "Id"
      Id = 1
      Type = Integer
    End Attribute
    Start Attribute
      Name = "Text"
      Id = 2
      Type = String(8)
    End Attribute
  End Group
  Start Table
    Name = "Notes"
    Class = "Acme|Note|001"
    Id = 4
    {1, "x"}
  End Table
End Component
)";
}

}  // namespace handlertest

#endif  // TESTS_SERVICELAYER_RUNTIME_HANDLERS_HANDLER_FIXTURE_MIF_H_
