// Values given to wmictl as text, converted to the CIM type of their
// property; MOF text given to create, modify and load.
#include "platform/wmi/repository_control.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/wmi/mof_loader.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {
namespace {

// Builds a property named P that carries only a type, which is what ValueFromText converts the
// text to.
Property Prop(CIMTYPE type) {
  Property p;
  p.name = u"P";
  p.type = type;
  return p;
}

TEST(ValueFromText, ConvertsToThePropertysType) {
  const struct {
    CIMTYPE type;
    const char* text;
    CimScalar expected;
  } cases[] = {
      {CIM_STRING, "abc", std::u16string(u"abc")},
      {CIM_STRING, "\"a \\\"q\\\" \\\\ b\"", std::u16string(u"a \"q\" \\ b")},
      {CIM_STRING, "  42  ", std::u16string(u"42")},
      {CIM_STRING, "caf\xc3\xa9", std::u16string(u"caf\u00e9")},
      {CIM_REFERENCE, "Disk.Name=\"C:\"", std::u16string(u"Disk.Name=\"C:\"")},
      {CIM_DATETIME, "20010301123045.250000+060", std::u16string(u"20010301123045.250000+060")},
      {CIM_UINT8, "255", uint64_t{255}},
      {CIM_UINT16, "0xFFFF", uint64_t{65535}},
      {CIM_UINT32, "4294967295", uint64_t{4294967295u}},
      {CIM_UINT64, "18446744073709551615", uint64_t{18446744073709551615ull}},
      {CIM_SINT8, "-128", int64_t{-128}},
      {CIM_SINT16, "32767", int64_t{32767}},
      {CIM_SINT32, "-2147483648", int64_t{-2147483647 - 1}},
      {CIM_SINT64, "-9223372036854775808", int64_t{INT64_MIN}},
      {CIM_SINT32, "-0x10", int64_t{-16}},
      {CIM_REAL64, "1.5", 1.5},
      {CIM_REAL32, "-2e3", -2000.0},
      {CIM_BOOLEAN, "TRUE", true},
      {CIM_BOOLEAN, "false", false},
      {CIM_BOOLEAN, "1", true},
      {CIM_CHAR16, "\"x\"", int64_t{'x'}},
      {CIM_CHAR16, "65", int64_t{65}},
  };
  for (const auto& c : cases) {
    CimValue v;
    std::string error;
    ASSERT_EQ(S_OK, ValueFromText(c.text, Prop(c.type), &v, &error)) << c.text << ": " << error;
    // Each case must give exactly one non-null scalar holding the expected alternative and value.
    ASSERT_FALSE(v.null);
    ASSERT_FALSE(v.array);
    ASSERT_EQ(1u, v.items.size());
    EXPECT_EQ(c.expected, v.items[0]) << c.text;
  }
}

TEST(ValueFromText, RefusesWhatDoesNotFit) {
  // Each limit case is one past the type's range, e.g. 256 for UINT8 and -129 for SINT8. A quoted
  // number is refused for an integer type. CHAR16 refuses two characters and codes above 65535. A
  // short DATETIME and any OBJECT text are refused. Arrays must be braced, with every element
  // valid and every quote closed.
  const struct {
    CIMTYPE type;
    const char* text;
  } cases[] = {
      {CIM_UINT8, "256"},          {CIM_UINT8, "-1"},         {CIM_UINT32, "4294967296"},
      {CIM_UINT64, "18446744073709551616"}, {CIM_SINT8, "-129"}, {CIM_SINT64, "9223372036854775808"},
      {CIM_SINT32, "12abc"},       {CIM_SINT32, ""},          {CIM_SINT32, "\"5\""},
      {CIM_SINT32, "--5"},         {CIM_SINT32, "-+5"},       {CIM_UINT16, "0x"},
      {CIM_REAL64, "one"},         {CIM_REAL64, "1.5x"},      {CIM_BOOLEAN, "yes"},
      {CIM_CHAR16, "\"ab\""},      {CIM_CHAR16, "65536"},     {CIM_DATETIME, "2001"},
      {CIM_OBJECT, "x"},           {CIM_UINT32 | CIM_FLAG_ARRAY, "1, 2"},
      {CIM_UINT32 | CIM_FLAG_ARRAY, "{1, x}"}, {CIM_STRING | CIM_FLAG_ARRAY, "{\"a, b}"},
  };
  for (const auto& c : cases) {
    CimValue v;
    std::string error;
    EXPECT_EQ(WBEM_E_TYPE_MISMATCH, ValueFromText(c.text, Prop(c.type), &v, &error)) << c.text;
    // Each refusal must also fill in a message for the caller.
    EXPECT_FALSE(error.empty()) << c.text;
  }
}

TEST(ValueFromText, ArraysAndNull) {
  CimValue v;
  std::string error;
  // A comma inside quotes stays in its element, and an unquoted element is taken as a string:
  // {"a", "b,c", d} gives a, b,c and d.
  ASSERT_EQ(S_OK, ValueFromText("{\"a\", \"b,c\", d}", Prop(CIM_STRING | CIM_FLAG_ARRAY), &v, &error));
  ASSERT_TRUE(v.array);
  ASSERT_EQ(3u, v.items.size());
  EXPECT_EQ(CimScalar(std::u16string(u"b,c")), v.items[1]);
  EXPECT_EQ(CimScalar(std::u16string(u"d")), v.items[2]);
  // {} gives an empty array, not a null value.
  ASSERT_EQ(S_OK, ValueFromText("{}", Prop(CIM_UINT32 | CIM_FLAG_ARRAY), &v, &error));
  EXPECT_TRUE(v.array);
  EXPECT_TRUE(v.items.empty());
  // The text NULL gives a null value, even for a numeric type that is not an array.
  ASSERT_EQ(S_OK, ValueFromText("NULL", Prop(CIM_UINT32), &v, &error));
  EXPECT_TRUE(v.null);
}

// create --mof stores only what is new, modify --mof changes only what
// exists, load does either; a refused text stores nothing of itself.
TEST(RepositoryControlMof, CreateAndModifyKeepToTheirOp) {
  // Each case starts from a fresh repository holding this schema, so no case sees another's
  // changes.
  constexpr char kSchema[] =
      "class Base_Disk { [key] string Name; uint32 Size; };\n"
      "instance of Base_Disk { Name = \"boot\"; Size = 1; };\n";
  const std::string kBoot7 = "instance of Base_Disk { Name = \"boot\"; Size = 7; };\n";
  const std::string kNew7 = "instance of Base_Disk { Name = \"new\"; Size = 7; };\n";
  // A text that mixes an acceptable part with a refused part must fail as a whole and leave the
  // listing unchanged. Classes follow the same rule as instances: existing for create means
  // refusal, missing for modify means refusal.
  const struct {
    const char* what;
    ControlOp op;
    std::string text;
    HRESULT want;
    const char* listed;  // in the listing afterwards; null: the listing is unchanged
  } cases[] = {
      {"create of an existing instance", ControlOp::kCreateInstance, kBoot7, WBEM_E_ALREADY_EXISTS, nullptr},
      {"create of a new one", ControlOp::kCreateInstance, kNew7, S_OK, "Base_Disk.Name=\"new\""},
      {"create of a new and an existing one", ControlOp::kCreateInstance, kNew7 + kBoot7,
       WBEM_E_ALREADY_EXISTS, nullptr},
      {"create of an existing class", ControlOp::kCreateInstance, "class Base_Disk { [key] string Name; };",
       WBEM_E_ALREADY_EXISTS, nullptr},
      {"create of a new class", ControlOp::kCreateInstance, "class Other_Disk : Base_Disk { };", S_OK,
       "class Other_Disk : Base_Disk"},
      {"modify of a missing instance", ControlOp::kModifyInstance, kNew7, WBEM_E_NOT_FOUND, nullptr},
      {"modify of an existing one", ControlOp::kModifyInstance, kBoot7, S_OK, "Size = 7;"},
      {"modify of an existing and a missing one", ControlOp::kModifyInstance, kBoot7 + kNew7, WBEM_E_NOT_FOUND,
       nullptr},
      {"modify of a missing class", ControlOp::kModifyInstance, "class Other_Disk : Base_Disk { };",
       WBEM_E_NOT_FOUND, nullptr},
      {"load of an existing instance", ControlOp::kLoadMof, kBoot7, S_OK, "Size = 7;"},
      {"load of a new one", ControlOp::kLoadMof, kNew7, S_OK, "Base_Disk.Name=\"new\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repository repo;
    MofError error;
    // With the empty namespace the schema lands in root\cimv2, where both the listing and the
    // requests look.
    ASSERT_EQ(S_OK, LoadMofText(repo, kSchema, "schema.mof", u"", &error)) << error.ToString();
    RepositoryControl control(&repo);
    // Lists Base_Disk in root\cimv2 through the same control. The expected strings may be a path,
    // a class header or a property line from this output.
    auto listing = [&] {
      ControlRequest list;
      list.op = ControlOp::kList;
      list.nameSpace = "root\\cimv2";
      list.className = "Base_Disk";
      ControlReply reply;
      control.Handle(list, &reply);
      EXPECT_EQ(S_OK, reply.hresult);
      return reply.output;
    };
    const std::string before = listing();
    ControlRequest r;
    r.op = c.op;
    r.nameSpace = "root\\cimv2";
    r.text = c.text;
    ControlReply reply;
    control.Handle(r, &reply);
    EXPECT_EQ(c.want, reply.hresult) << reply.message;
    // On failure the listing must equal the one taken before, and the reply must say why.
    if (c.listed == nullptr) {
      EXPECT_EQ(before, listing());
      EXPECT_FALSE(reply.message.empty());
    } else {
      EXPECT_NE(std::string::npos, listing().find(c.listed)) << listing();
    }
  }
}

}  // namespace
}  // namespace platform::wmi
