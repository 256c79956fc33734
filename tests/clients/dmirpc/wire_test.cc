// The record codecs against golden bytes from an independent encoder
// (dmi_wire_golden.py over impacket's NDR classes), and the decoder against
// hostile stubs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clients/dmirpc/record_codec.h"
#include "clients/dmirpc/wire_types.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "tests/support/golden_bytes.h"

namespace {

using namespace platform::rpc;
using namespace dmirpc;

using testsupport::SameBytes;

// The golden script path is joined at compile time from DMI_SOURCE_DIR. The map is keyed by case
// name, and the script prints nothing usable when it cannot run, which the first test checks.
std::map<std::string, std::vector<uint8_t>> Goldens() {
  return testsupport::RunGoldens("/usr/bin/python3 " DMI_SOURCE_DIR "/tests/clients/dmirpc/dmi_wire_golden.py");
}

DmiMemDsc* Sys() { return DmiGetSysMemDsc(nullptr); }
// Str(nullptr) builds the string of the "string_empty" case.
DmiString* Str(const char* text) { return DmiNewString(text, Sys(), nullptr); }
// The octet string is passed where a DmiString is expected, so the string codec carries raw bytes
// that need not be text.
DmiString* Bytes(const char* bytes, uint32_t n) {
  return reinterpret_cast<DmiString*>(DmiNewOctetString(n, bytes, Sys(), nullptr));
}
// Ts copies sizeof(DmiTimestamp) bytes from kTs, so kTs must be at least that long; the explicit
// zeros pad its end.
constexpr char kTs[] = "20261216031500.123456+060\0\0";
DmiTimestamp* Ts() {
  auto* t = DmiNewTimestamp(Sys(), nullptr);
  std::memcpy(t, kTs, sizeof(DmiTimestamp));
  return t;
}
// The value is zero-initialised and then written through counter64 whatever the type, so every
// union case of Cases is built from one 64-bit number.
DmiDataUnion Value(uint32_t type, uint64_t v = 0) {
  DmiDataUnion d{};
  d.type = type;
  d.value.counter64 = v;
  return d;
}

// Every record of a case, freed at the end; `encode` builds its value.
struct Built {
  std::vector<std::function<void()>> frees;
  // Runs every free in the order pushed, covering both the records a case built and those decoded
  // back from the goldens.
  ~Built() {
    for (auto& f : frees) f();
  }
};

struct Case {
  const char* name;
  const NdrType* type;
  std::function<NdrValue(RecordEncoder&, Built&)> encode;
  // Decodes the golden value and encodes it again.
  std::function<NdrValue(RecordDecoder&, RecordEncoder&, const NdrValue&, Built&)> roundTrip;
};

// make sits inside the lambda, so each run builds fresh records. codec names a member of both
// RecordEncoder and RecordDecoder, so one name serves both directions, and freeFn frees each with
// Sys.
#define RECORD_CASE(name, wire, codec, make, freeFn)                                            \
  Case {                                                                                        \
    name, &wire,                                                                                \
        [](RecordEncoder& enc, Built& b) {                                                      \
          auto* r = make;                                                                       \
          b.frees.push_back([r] { freeFn(r, Sys()); });                                         \
          return enc.codec(r);                                                                  \
        },                                                                                      \
        [](RecordDecoder& dec, RecordEncoder& enc, const NdrValue& v, Built& b) {               \
          auto* r = dec.codec(v);                                                               \
          b.frees.push_back([r] { freeFn(r, Sys()); });                                         \
          return enc.codec(r);                                                                  \
        }                                                                                       \
  }

DmiDataUnion* UnionOf(DmiDataUnion v) {
  auto* d = DmiNewDataUnion(Sys(), nullptr);
  *d = v;
  return d;
}

// The list's size comes from the initializer list; each pair is copied in as id and value.
DmiAttributeValues* Values(std::initializer_list<std::pair<uint32_t, DmiDataUnion>> items) {
  auto* l = DmiNewAttributeValues(static_cast<uint32_t>(items.size()), Sys(), nullptr);
  uint32_t i = 0;
  for (auto& [id, v] : items) l->list[i++] = {id, v};
  return l;
}

DmiAttributeIds* Ids(std::initializer_list<uint32_t> ids) {
  auto* l = DmiNewAttributeIds(static_cast<uint32_t>(ids.size()), Sys(), nullptr);
  uint32_t i = 0;
  for (uint32_t id : ids) l->list[i++] = id;
  return l;
}

DmiDataUnion StrValue(uint32_t type, DmiString* s) {
  DmiDataUnion d{};
  d.type = type;
  d.value.str = s;
  return d;
}

// Built once and kept. Each case name must be a key that the golden script prints.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      RECORD_CASE("string", kWireString, String, Str("abc"), DmiFreeString),
      RECORD_CASE("string_empty", kWireString, String, Str(nullptr), DmiFreeString),
      RECORD_CASE("octets", kWireString, String, Bytes("\x01\x02\x03", 3), DmiFreeString),
      RECORD_CASE("timestamp", kWireTimestamp, Timestamp, Ts(), DmiFreeTimestamp),
      RECORD_CASE("union_counter", kWireDataUnion, DataUnion, UnionOf(Value(1, 7)), DmiFreeDataUnion),
      RECORD_CASE("union_counter64", kWireDataUnion, DataUnion, UnionOf(Value(2, 0x0102030405060708)),
                  DmiFreeDataUnion),
      RECORD_CASE("union_gauge", kWireDataUnion, DataUnion, UnionOf(Value(3, 9)), DmiFreeDataUnion),
      RECORD_CASE("union_integer", kWireDataUnion, DataUnion, UnionOf(Value(5, uint32_t(-2))),
                  DmiFreeDataUnion),
      RECORD_CASE("union_integer64", kWireDataUnion, DataUnion, UnionOf(Value(6, uint64_t(-3))),
                  DmiFreeDataUnion),
      RECORD_CASE("union_octets", kWireDataUnion, DataUnion, UnionOf(StrValue(7, Bytes("xy", 2))),
                  DmiFreeDataUnion),
      RECORD_CASE("union_string", kWireDataUnion, DataUnion, UnionOf(StrValue(8, Str("hi"))),
                  DmiFreeDataUnion),
      RECORD_CASE("union_date", kWireDataUnion, DataUnion,
                  UnionOf(StrValue(11, reinterpret_cast<DmiString*>(Ts()))), DmiFreeDataUnion),
      RECORD_CASE("attribute_values", kWireAttributeValues, AttributeValues,
                  Values({{1, StrValue(8, Str("k"))}, {2, StrValue(8, Str(nullptr))}}), DmiFreeAttributeValues),
      RECORD_CASE("attribute_ids", kWireAttributeIds, AttributeIds, Ids({3, 4}), DmiFreeAttributeIds),
      RECORD_CASE("file_types", kWireFileTypeList, FileTypeList,
                  reinterpret_cast<DmiFileTypeList*>(Ids({1, 6})), DmiFreeFileTypeList),
      RECORD_CASE("string_list", kWireStringList, StringList,
                  ([] {
                    auto* l = DmiNewStringList(3, Sys(), nullptr);
                    l->list[0] = Str("en");
                    l->list[2] = Str("de");
                    return l;
                  }()),
                  DmiFreeStringList),
      RECORD_CASE("component_list", kWireComponentList, ComponentList,
                  ([] {
                    auto* l = DmiNewComponentList(1, Sys(), nullptr);
                    l->list[0] = {1, Str("c1"), nullptr, Str("d"), 1};
                    return l;
                  }()),
                  DmiFreeComponentList),
      RECORD_CASE("class_name_list", kWireClassNameList, ClassNameList,
                  ([] {
                    auto* l = DmiNewClassNameList(1, Sys(), nullptr);
                    l->list[0] = {2, Str("DMTF|x|1")};
                    return l;
                  }()),
                  DmiFreeClassNameList),
      RECORD_CASE("group_list", kWireGroupList, GroupList,
                  ([] {
                    auto* l = DmiNewGroupList(1, Sys(), nullptr);
                    l->list[0] = {2, Str("g"), nullptr, Str("cls"), nullptr, Ids({1})};
                    return l;
                  }()),
                  DmiFreeGroupList),
      RECORD_CASE("attribute_list", kWireAttributeList, AttributeList,
                  ([] {
                    auto* l = DmiNewAttributeList(1, Sys(), nullptr);
                    auto* e = DmiNewEnumList(2, Sys(), nullptr);
                    e->list[0] = {Str("e1"), 1};
                    e->list[1] = {Str("e2"), -1};
                    // The enum values 1 and -1 include a negative value in the case.
                    l->list[0] = {1, Str("a"), nullptr, nullptr, 0, 1, 2, 0, e};
                    return l;
                  }()),
                  DmiFreeAttributeList),
      RECORD_CASE("file_data_list", kWireFileDataList, FileDataList,
                  ([] {
                    auto* l = DmiNewFileDataList(1, Sys(), nullptr);
                    l->list[0] = {3, DmiNewOctetString(3, "MIF", Sys(), nullptr)};
                    return l;
                  }()),
                  DmiFreeFileDataList),
      RECORD_CASE("multi_row_request", kWireMultiRowRequest, MultiRowRequest,
                  ([] {
                    auto* l = DmiNewMultiRowRequest(1, Sys(), nullptr);
                    l->list[0] = {1, 2, 1, nullptr, Ids({1, 2})};
                    return l;
                  }()),
                  DmiFreeMultiRowRequest),
      RECORD_CASE("multi_row_data", kWireMultiRowData, MultiRowData,
                  ([] {
                    auto* l = DmiNewMultiRowData(1, Sys(), nullptr);
                    l->list[0] = {1, 2, Str("c"), Values({{1, Value(1, 5)}}), Values({{2, StrValue(8, Str("v"))}})};
                    return l;
                  }()),
                  DmiFreeMultiRowData),
      RECORD_CASE("node_address", kWireNodeAddress, NodeAddress,
                  DmiNewNodeAddress("host[1025]", "DCE", "ncacn_ip_tcp", Sys(), nullptr), DmiFreeNodeAddress),
  };
  return cases;
}

TEST(DmiRpcWire, RecordsMatchTheIndependentEncoderAndDecodeBack) {
  auto goldens = Goldens();
  // The goldens are checked with at least, so the script may print cases this table does not have;
  // an empty map means the script did not run.
  ASSERT_GE(goldens.size(), Cases().size()) << "dmi_wire_golden.py did not run (python3-impacket missing?)";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Checked before goldens[] is read, since operator[] would quietly insert an empty golden.
    ASSERT_TRUE(goldens.count(c.name));
    const std::vector<uint8_t>& golden = goldens[c.name];
    Built built;
    NdrArena arena;
    RecordEncoder enc(&arena);
    NdrValue v = c.encode(enc, built);
    ASSERT_TRUE(enc.ok()) << enc.status();
    std::vector<uint8_t> ours;
    NdrEncoder ndr(&ours);
    ASSERT_EQ(kRpcOk, ndr.EncodeTop(*c.type, v));
    // EXPECT rather than ASSERT, so a byte mismatch still goes on to the decode half.
    EXPECT_TRUE(SameBytes(ours, golden));

    // The golden bytes decode into records that encode to our bytes again.
    NdrArena decoded;
    NdrValue wire;
    NdrDecoder dec(golden, &decoded);
    ASSERT_EQ(kRpcOk, dec.DecodeTop(*c.type, &wire));
    // The whole golden must be consumed, so no trailing bytes go unread.
    EXPECT_EQ(golden.size(), dec.offset());
    RecordDecoder records(Sys());
    NdrArena again;
    RecordEncoder enc2(&again);
    // Records decoded from the goldens join the same Built, so they are freed with the encoded
    // ones when the case ends.
    NdrValue back = c.roundTrip(records, enc2, wire, built);
    ASSERT_TRUE(records.ok()) << records.status();
    std::vector<uint8_t> twice;
    NdrEncoder ndr2(&twice);
    ASSERT_EQ(kRpcOk, ndr2.EncodeTop(*c.type, back));
    // Compared with our own bytes rather than the golden, so decoding and encoding again must
    // reproduce our encoding exactly.
    EXPECT_EQ(ours, twice);
  }
}

TEST(DmiRpcWire, DecodedBodiesCarryTwoUncountedZeros) {
  const uint8_t stub[] = {3, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  NdrArena arena;
  NdrValue wire;
  NdrDecoder dec(stub, &arena);
  ASSERT_EQ(kRpcOk, dec.DecodeTop(kWireString, &wire));
  RecordDecoder records(Sys());
  DmiString* s = records.String(wire);
  ASSERT_TRUE(records.ok());
  // size counts only the three text bytes; the body holds two more zero bytes after them.
  EXPECT_EQ(3u, s->size);
  EXPECT_EQ(0, std::memcmp(s->body, "abc\0\0", 5));
  DmiFreeString(s, Sys());
}

// The stub of one hostile case, decoded as `type` and then into records.
struct Hostile {
  const char* name;
  const NdrType* type;
  std::vector<uint8_t> stub;
  RpcStatus status;
};

// An NDR failure is returned before any records are built. The type is matched by the address of
// its wire constant; a type with no branch here is only NDR-decoded and returns the untouched
// record decoder's status.
RpcStatus DecodeRecords(const NdrType& type, const std::vector<uint8_t>& stub) {
  NdrArena arena;
  NdrValue wire;
  NdrDecoder dec(stub, &arena);
  RpcStatus rc = dec.DecodeTop(type, &wire);
  if (rc != kRpcOk) return rc;
  RecordDecoder records(Sys());
  if (&type == &kWireString) {
    DmiFreeString(records.String(wire), Sys());
  } else if (&type == &kWireDataUnion) {
    DmiFreeDataUnion(records.DataUnion(wire), Sys());
  } else if (&type == &kWireStringList) {
    DmiFreeStringList(records.StringList(wire), Sys());
  } else if (&type == &kWireAttributeValues) {
    DmiFreeAttributeValues(records.AttributeValues(wire), Sys());
  } else if (&type == &kWireFileDataList) {
    DmiFreeFileDataList(records.FileDataList(wire), Sys());
  }
  return records.status();
}

TEST(DmiRpcWire, HostileStubsAreRefused) {
  const std::vector<Hostile> cases = {
      {"truncated", &kWireString, {3, 0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 'a'}, kRpcBadStubData},
      {"conformance beyond the stub", &kWireString, {3, 0, 0, 0, 0, 0, 2, 0, 0xff, 0xff, 0, 0, 'a', 'b', 'c'},
       kRpcBadStubData},
      {"conformance unequal to size", &kWireString, {3, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 'a', 'b'},
       kRpcBadStubData},
      {"size with a null body", &kWireString, {3, 0, 0, 0, 0, 0, 0, 0}, kRpcBadStubData},
      {"list count with a null array", &kWireStringList, {2, 0, 0, 0, 0, 0, 0, 0}, kRpcBadStubData},
      {"union tag 4", &kWireDataUnion, {4, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}, kRpcInvalidTag},
      {"union tag 0x8000", &kWireDataUnion, {0, 0x80, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}, kRpcEnumValueOutOfRange},
      {"file type 0x8000", &kWireFileDataList,
       {1, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0},
       kRpcEnumValueOutOfRange},
      // A string list whose second pointer repeats the id of the array.
      {"id reused at another type", &kWireStringList,
       {2, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, kRpcBadStubData},
  };
  // The case name goes into the message, so the failing stub is named.
  for (const Hostile& c : cases) {
    EXPECT_EQ(c.status, DecodeRecords(*c.type, c.stub)) << c.name;
  }
}

TEST(DmiRpcWire, AliasedReferentsAreCopiedWithinTheBudget) {
  // A list of n pointers all naming one string of `size` bytes: the records
  // hold n copies, which the decoder refuses past kMaxDecodedBytes.
  auto stub = [](uint32_t n, uint32_t size) {
    std::vector<uint8_t> s;
    // Writes v as four bytes, lowest first.
    auto u32 = [&s](uint32_t v) {
      for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The stub is n, a pointer word and n again, then n equal pointer words, then size, a pointer
    // word, size and size bytes of 'x'. stub(4, 16) is 12 + 16 + 12 + 16 = 56 bytes.
    u32(n);
    u32(0x20000);
    u32(n);
    for (uint32_t i = 0; i < n; ++i) u32(0x20004);
    u32(size);
    u32(0x20008);
    u32(size);
    s.resize(s.size() + size, 'x');
    return s;
  };
  // Four copies of 16 bytes is 64 bytes of records, well within the budget.
  EXPECT_EQ(kRpcOk, DecodeRecords(kWireStringList, stub(4, 16)));
  // A stub of 12 + 16384 + 12 + 65536 = 81944 bytes asks for 4096 copies of 65536 bytes, 268435456
  // bytes in all, and must be refused as out of memory.
  EXPECT_EQ(kRpcOutOfMemory, DecodeRecords(kWireStringList, stub(4096, 1 << 16)));
}

}  // namespace
