/*
 * Checks the WQL parser and the repository's query execution against the "two_namespaces" fixture.
 * Each SELECT or ASSOCIATORS result is reduced by Describe to a short name and compared in order
 * with the expected list. Each bad query is checked for its exact HRESULT and an empty result.
 * Event queries are parsed on their own with ParseWql, then WqlMatches tests them against events
 * built with SpawnInstance around instances fetched from the repository. Every expected list
 * depends on the fixture's instances and the order ExecQuery returns them in.
 */
#include "platform/wmi/wql.h"

#include <gtest/gtest.h>

#include "tests/platform/wmi/wmi_test_util.h"

namespace platform::wmi {
namespace {

using wmitest::LoadedRepository;

// Name, Id, or "dep:<dependent's name>" for the fixture's objects.
std::u16string Describe(const Object& o) {
  // The checks run in order: Name as text, then Id held as uint64_t, then Dependent. Each fixture
  // object is named by the first of these that is set.
  if (const CimValue* name = o.Find(u"Name"); name != nullptr && !name->null) {
    return std::get<std::u16string>(name->items[0]);
  }
  if (const CimValue* id = o.Find(u"Id"); id != nullptr && !id->null) {
    return U16FromUtf8(std::to_string(std::get<uint64_t>(id->items[0])));
  }
  // For Dependent = Test_Disk.Name="Disk0", size 22: eq is 10, +6 skips `Name="`, and a length of
  // 22-10-7 = 5 drops the closing quote, giving "Disk0". Escaped inner quotes stay as they are,
  // hence the backslashes in the "dep:Nic" expectations.
  if (const CimValue* dep = o.Find(u"Dependent"); dep != nullptr && !dep->null) {
    const std::u16string& path = std::get<std::u16string>(dep->items[0]);
    size_t eq = path.find(u"Name=\"");
    return u"dep:" + path.substr(eq + 6, path.size() - eq - 7);
  }
  return u"?";
}

struct QueryCase {
  const char16_t* query;
  // The expected names, in the order ExecQuery returns them.
  std::vector<std::u16string> names;
};

TEST(Wql, QueriesSelectTheInstancesTheySay) {
  auto repo = LoadedRepository();
  const QueryCase cases[] = {
      {u"SELECT * FROM Test_Element", {u"Root", u"Nic \"0\"", u"Disk0"}},
      {u"sElEcT * FrOm test_element wHeRe name = \"Disk0\"", {u"Disk0"}},
      // A closing quote directly followed by a keyword, as the mapper sends.
      {u"SELECT * FROM Test_Element WHERE Name = \"Root\"or Name = \"Disk0\"", {u"Root", u"Disk0"}},
      {u"SELECT * FROM Test_Element WHERE Name=\"Root\"OR(Name=\"Disk0\")", {u"Root", u"Disk0"}},
      // Runs of blanks, single quotes, case-blind strings.
      {u"SELECT  *   FROM   Test_Element  WHERE   Name  =  'disk0'", {u"Disk0"}},
      {u"SELECT * FROM Test_Element WHERE Name = \"Nic \\\"0\\\"\"", {u"Nic \"0\""}},
      {u"SELECT * FROM Test_Element WHERE Caption <> \"none\"", {u"Nic \"0\""}},
      {u"SELECT * FROM Test_Element WHERE Caption != \"none\" AND Name = \"Root\"", {}},
      {u"SELECT * FROM Test_Element WHERE NOT (Name = \"Root\")", {u"Nic \"0\"", u"Disk0"}},
      {u"SELECT * FROM Test_Element WHERE NOT Name = \"Root\" AND NOT Name = \"Disk0\"", {u"Nic \"0\""}},
      {u"SELECT * FROM Test_Element WHERE (Name = \"Root\" OR Name = \"Nic \\\"0\\\"\") AND Caption = \"none\"",
       {u"Root"}},
      {u"SELECT * FROM Test_Device WHERE Speed > 1000", {u"Nic \"0\""}},
      {u"SELECT * FROM Test_Device WHERE Speed <= 600", {u"Disk0"}},
      {u"SELECT * FROM Test_Device WHERE Speed >= 600", {u"Nic \"0\"", u"Disk0"}},
      {u"SELECT * FROM Test_Device WHERE Speed < 600", {}},
      {u"SELECT * FROM Test_Device WHERE 1000 < Speed", {u"Nic \"0\""}},
      {u"SELECT * FROM Test_Device WHERE Speed = \"600\"", {u"Disk0"}},
      // Literals above the signed range compare exactly, not as reals.
      {u"SELECT * FROM Test_Disk WHERE Size = 18446744073709551615", {u"Disk0"}},
      {u"SELECT * FROM Test_Disk WHERE Size = 18446744073709551614", {}},
      {u"SELECT * FROM Test_Disk WHERE Size > 18446744073709551614", {u"Disk0"}},
      {u"SELECT * FROM Test_Disk WHERE Temperature < 0 AND Delta < -1", {u"Disk0"}},
      {u"SELECT * FROM Test_Disk WHERE Removable = TRUE AND Ratio = 0.5", {u"Disk0"}},
      {u"SELECT * FROM Test_Disk WHERE Letter = 'C'", {u"Disk0"}},
      {u"SELECT * FROM Test_Device WHERE Status IS NULL", {u"Disk0"}},
      {u"SELECT * FROM Test_Device WHERE Status IS NOT NULL", {u"Nic \"0\""}},
      {u"SELECT * FROM Test_Device WHERE Speed = NULL", {}},
      // ISA over subclasses, on the object itself and on an embedded one.
      {u"SELECT * FROM Test_Element WHERE __THIS ISA \"Test_Device\"", {u"Nic \"0\"", u"Disk0"}},
      {u"SELECT * FROM Test_Element WHERE __THIS ISA Test_Disk", {u"Disk0"}},
      {u"SELECT * FROM Test_Element WHERE __CLASS = \"test_device\"", {u"Nic \"0\""}},
      {u"SELECT * FROM Test_Holder WHERE Primary ISA \"Test_Setting\"", {u"7"}},
      {u"SELECT * FROM Test_Holder WHERE Primary.Label = \"main\" AND Primary.Value = 3", {u"7"}},
      {u"SELECT * FROM Test_Holder WHERE Primary.Label = \"other\"", {}},
      // References compare as normalised paths, whatever the spelling.
      {u"Select * from Test_Dependency where Antecedent = \"Test_Element.Name=\\\"Root\\\"\"",
       {u"dep:Nic \\\"0\\\"", u"dep:Disk0"}},
      {u"Select * from Test_Dependency where Dependent = \"root/cimv2:test_disk.name = \\\"Disk0\\\"\"",
       {u"dep:Disk0"}},
      {u"Select * from Test_Dependency where Dependent = \"Test_Disk.Name=\\\"Nobody\\\"\"", {}},
      // Associations, with a superclass or a subclass as the result class.
      {u"Associators of {Test_Element.Name=\"Root\"} where ResultClass=Test_Disk", {u"Disk0"}},
      {u"ASSOCIATORS OF {Test_Element.Name=\"Root\"} WHERE ResultClass = Test_Device", {u"Nic \"0\"", u"Disk0"}},
      {u"associators of { Test_Element.Name=\"Root\" }", {u"Nic \"0\"", u"Disk0"}},
      {u"ASSOCIATORS OF {Test_Disk.Name=\"Disk0\"} WHERE AssocClass = Test_Dependency", {u"Root"}},
      {u"ASSOCIATORS OF {Test_Disk.Name=\"Disk0\"} WHERE ResultClass = Test_Setting", {}},
      {u"ASSOCIATORS OF {Test_Holder.Id=7}", {}},
  };
  // SCOPED_TRACE labels each failure with its query. A non-S_OK result stops the whole test, and
  // names are compared in order.
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(Utf8FromU16(c.query));
    std::vector<ObjectRef> out;
    ASSERT_EQ(repo->ExecQuery(u"root\\cimv2", c.query, &out), S_OK);
    std::vector<std::u16string> names;
    for (const ObjectRef& o : out) names.push_back(Describe(*o));
    EXPECT_EQ(names, c.names);
  }
}

TEST(Wql, BadQueriesAreRefused) {
  auto repo = LoadedRepository();
  struct Case {
    const char16_t* query;
    HRESULT hr;
  };
  // 601 OR-ed terms and 100 nested parentheses. Both must be refused with WBEM_E_INVALID_QUERY, so
  // the parser's term and depth limits lie below these sizes.
  std::u16string manyTerms = u"SELECT * FROM Test_Element WHERE Name = \"a\"";
  for (int i = 0; i < 600; ++i) manyTerms += u" OR Name = \"a\"";
  std::u16string deep = u"SELECT * FROM Test_Element WHERE " + std::u16string(100, u'(') + u"Name = \"a\"" +
                        std::u16string(100, u')');
  const Case cases[] = {
      {u"", WBEM_E_INVALID_QUERY},
      {u"SELECT Name FROM Test_Element", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE Name =", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE Name = \"open", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE (Name = \"x\"", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE Name = \"x\" junk", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element Test_Device", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE Name ISA 5", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE Name < NULL", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE 1 = 2", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE Name = 12abc", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM Test_Element WHERE Colour = \"red\"", WBEM_E_INVALID_QUERY},
      {u"DELETE FROM Test_Element", WBEM_E_INVALID_QUERY},
      {u"ASSOCIATORS OF {Test_Element.Name=\"Root\"", WBEM_E_INVALID_QUERY},
      {u"ASSOCIATORS OF {} WHERE ResultClass = X", WBEM_E_INVALID_QUERY},
      {u"ASSOCIATORS OF {Test_Element.Name=\"Root\"} WHERE Role = X", WBEM_E_INVALID_QUERY},
      {u"ASSOCIATORS OF {Test_Element.Name=\"Root\"} WHERE ResultClass = A ResultClass = B", WBEM_E_INVALID_QUERY},
      {u"SELECT * FROM No_Such_Class", WBEM_E_INVALID_CLASS},
      {u"ASSOCIATORS OF {Test_Element.Name=\"Nobody\"}", WBEM_E_NOT_FOUND},
      {manyTerms.c_str(), WBEM_E_INVALID_QUERY},
      {deep.c_str(), WBEM_E_INVALID_QUERY},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 bytes so the long generated queries stay readable.
    SCOPED_TRACE(Utf8FromU16(c.query).substr(0, 80));
    std::vector<ObjectRef> out;
    EXPECT_EQ(repo->ExecQuery(u"root\\cimv2", c.query, &out), c.hr);
    // A refused query must leave nothing in the output.
    EXPECT_TRUE(out.empty());
  }
}

TEST(Wql, EventQueriesParseAndMatchTheirTargetInstance) {
  auto repo = LoadedRepository();
  // Adds the event class with an object-typed TargetInstance, so SpawnInstance can build
  // modification events for this repository.
  ASSERT_EQ(repo->AddSystemMof("class __InstanceModificationEvent { object TargetInstance; };", "events.mof"), S_OK);
  WqlQuery q;
  // The closing quote is directly followed by "or", and the query has a WITHIN clause.
  ASSERT_EQ(ParseWql(u"Select * from __InstanceModificationEvent within 30.0 where TargetInstance isa "
                     u"\"Test_Device\"or TargetInstance isa \"Test_Holder\"",
                     &q),
            S_OK);
  EXPECT_EQ(q.className, u"__InstanceModificationEvent");
  ASSERT_TRUE(q.within.has_value());
  EXPECT_EQ(*q.within, 30.0);
  // The property is listed once for each time the condition names it, duplicates included.
  EXPECT_EQ(WqlPropertyNames(q), (std::vector<std::u16string>{u"TargetInstance", u"TargetInstance"}));
  WqlQuery view;
  // Without WITHIN, `within` stays empty. ParseWql is given no repository, so the unknown class
  // name does not stop the parse.
  ASSERT_EQ(ParseWql(u"Select * from __InstanceCreationEvent  where TargetInstance isa \"DmiComponentView\"", &view),
            S_OK);
  EXPECT_FALSE(view.within.has_value());

  struct Target {
    const char16_t* path;
    bool matches;
  };
  // Root is a plain Test_Element, so it matches neither ISA term.
  const Target targets[] = {
      {u"Test_Disk.Name=\"Disk0\"", true},  // a subclass of Test_Device
      {u"Test_Holder.Id=7", true},
      {u"Test_Element.Name=\"Root\"", false},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(Utf8FromU16(t.path));
    ObjectRef target;
    ASSERT_EQ(repo->GetInstance(u"root\\cimv2", t.path, &target), S_OK);
    std::shared_ptr<Object> event;
    // Each target gets a fresh event, so no TargetInstance is carried over from the previous
    // target.
    ASSERT_EQ(repo->SpawnInstance(u"root\\cimv2", u"__InstanceModificationEvent", &event), S_OK);
    ASSERT_EQ(event->Set(u"TargetInstance", CimValue::Scalar(target)), S_OK);
    EXPECT_EQ(WqlMatches(q, *event), t.matches);
  }
  // A namespace made later gets the system classes too.
  ASSERT_EQ(repo->CreateNamespace(u"root\\Later"), S_OK);
  ClassRef cls;
  EXPECT_EQ(repo->GetClass(u"root\\Later", u"__InstanceModificationEvent", &cls), S_OK);
}

}  // namespace
}  // namespace platform::wmi
