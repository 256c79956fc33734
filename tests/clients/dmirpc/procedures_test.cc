// The procedure tables of the two interfaces, the procedure-level codecs
// (a client's in parameters reaching a server as the same records, and
// back), the status mapping and the node-address texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clients/dmirpc/call_args.h"
#include "clients/dmirpc/interfaces.h"
#include "clients/dmirpc/node_address.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/rpc/rpc.h"

namespace {

using namespace platform::rpc;
using namespace dmirpc;

// The system memory descriptor; every record in these tests is allocated and freed through it.
DmiMemDsc* Sys() { return DmiGetSysMemDsc(nullptr); }

TEST(DmiRpcProcedures, TablesFollowTheInterfaceOrder) {
  // The order matters: entry i must name the procedure at index i of MgmtProcedures.
  const char* const kMgmtNames[] = {
      "DmiRegister",     "DmiUnregister",       "DmiGetVersion",     "DmiGetConfig",
      "DmiSetConfig",    "DmiListComponents",   "DmiListComponentsByClass", "DmiListLanguages",
      "DmiListClassNames", "DmiListGroups",     "DmiListAttributes", "DmiAddComponent",
      "DmiAddLanguage",  "DmiAddGroup",         "DmiDeleteComponent", "DmiDeleteLanguage",
      "DmiDeleteGroup",  "DmiAddRow",           "DmiDeleteRow",      "DmiGetAttribute",
      "DmiSetAttribute", "DmiGetMultiple",      "DmiSetMultiple"};
  ASSERT_EQ(std::size(kMgmtNames), MgmtProcedures().size());
  for (size_t i = 0; i < std::size(kMgmtNames); ++i) {
    EXPECT_STREQ(kMgmtNames[i], MgmtProcedures()[i].name);
    // Each parameter must have a role to go with it.
    EXPECT_EQ(MgmtProcedures()[i].params.size(), MgmtProcedures()[i].roles.size());
  }
  const char* const kIndicationNames[] = {"DmiDeliverEvent",   "DmiComponentAdded", "DmiComponentDeleted",
                                          "DmiLanguageAdded",  "DmiLanguageDeleted", "DmiGroupAdded",
                                          "DmiGroupDeleted",   "DmiSubscriptionNotice"};
  ASSERT_EQ(std::size(kIndicationNames), IndicationProcedures().size());
  for (size_t i = 0; i < std::size(kIndicationNames); ++i) {
    EXPECT_STREQ(kIndicationNames[i], IndicationProcedures()[i].name);
    // Every indication procedure has the sender in its second argument position.
    EXPECT_EQ(ArgRole::kSender, IndicationProcedures()[i].roles[1]);
  }
  // Pins the interface identities, so a changed UUID or version fails here.
  EXPECT_EQ(0x892b2b90u, MgmtInterfaceId().uuid.timeLow);
  EXPECT_EQ(2, MgmtInterfaceId().versMajor);
  EXPECT_EQ(0x12f1bec0u, IndicationInterfaceId().uuid.timeLow);
  // The client interface carries the same 23 procedures as the names above.
  EXPECT_EQ(23u, MgmtClientInterface().procedures.size());
}

// Marshals the in parameters of `proc` from `in`, decodes the stub as a
// server would and converts it into `out`.
void ThroughTheWire(const DmiRpcProcedure& proc, const DmiRpcArgs& in, DmiRpcArgs* out,
                    std::vector<uint8_t>* stub) {
  // Wire values live in arena until the stub is encoded. Decoding uses its own arena, so got
  // shares nothing with wire. An ASSERT in this void helper returns only from the helper, so the
  // calling test goes on after a failure.
  NdrArena arena;
  std::vector<NdrValue> wire(proc.params.size());
  ASSERT_EQ(kRpcOk, EncodeIn(proc, in, &arena, wire));
  NdrEncoder enc(stub);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    // Out parameters are skipped on both sides, so the stub holds only what a client sends.
    if (proc.params[i].dir == ParamDir::kOut) continue;
    ASSERT_EQ(kRpcOk, enc.EncodeTop(*proc.params[i].type, wire[i]));
  }
  NdrArena decoded;
  std::vector<NdrValue> got(proc.params.size());
  NdrDecoder dec(*stub, &decoded);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if (proc.params[i].dir == ParamDir::kOut) continue;
    ASSERT_EQ(kRpcOk, dec.DecodeTop(*proc.params[i].type, &got[i]));
  }
  // The decoder must consume the whole stub; leftover bytes mean the encoder and decoder disagree.
  EXPECT_EQ(stub->size(), dec.offset());
  ASSERT_EQ(kRpcOk, DecodeIn(proc, got, Sys(), out));
}

TEST(DmiRpcProcedures, SetAttributeArgumentsArriveUnchanged) {
  DmiRpcArgs in;
  // Distinct values for each field, so a parameter landing in the wrong slot shows up as a
  // mismatch.
  in.handle = 7;
  in.compId = 1;
  in.groupId = 2;
  in.attribId = 3;
  in.setMode = 1;
  in.keyList = DmiNewAttributeValues(1, Sys(), nullptr);
  in.keyList->list[0].id = 9;
  in.keyList->list[0].data.type = kDmiTypeDisplayString;
  in.keyList->list[0].data.value.str = DmiNewString("key", Sys(), nullptr);
  in.value = DmiNewDataUnion(Sys(), nullptr);
  in.value->type = kDmiTypeInteger64;
  in.value->value.integer64 = -5;
  DmiRpcArgs out;
  std::vector<uint8_t> stub;
  ThroughTheWire(MgmtProcedures()[kOpSetAttribute], in, &out, &stub);
  EXPECT_EQ(7u, out.handle);
  EXPECT_EQ(3u, out.attribId);
  EXPECT_EQ(1u, out.setMode);
  ASSERT_NE(nullptr, out.keyList);
  ASSERT_EQ(1u, out.keyList->size);
  EXPECT_STREQ("key", out.keyList->list[0].data.value.str->body);
  ASSERT_NE(nullptr, out.value);
  EXPECT_EQ(-5, out.value->value.integer64);
  // out was built from decoded bytes, so it owns separate records and both are freed.
  FreeArgs(&in, Sys());
  FreeArgs(&out, Sys());

  // A null keyList is a null top-level pointer: four zero bytes.
  DmiRpcArgs none;
  none.value = DmiNewDataUnion(Sys(), nullptr);
  none.value->type = kDmiTypeCounter;
  // stub is reused from the first run, so it is emptied before the second.
  stub.clear();
  ThroughTheWire(MgmtProcedures()[kOpSetAttribute], none, &out, &stub);
  EXPECT_EQ(nullptr, out.keyList);
  // Checks the four bytes at offset 16, where the keyList pointer falls in this stub.
  EXPECT_EQ(0, std::memcmp(stub.data() + 16, "\0\0\0\0", 4));
  FreeArgs(&none, Sys());
  FreeArgs(&out, Sys());
}

TEST(DmiRpcProcedures, OutRecordsAreFullPointersAndMayBeNull) {
  const DmiRpcProcedure& proc = MgmtProcedures()[kOpGetAttribute];
  DmiRpcArgs server;
  NdrArena arena;
  std::vector<NdrValue> wire(proc.params.size());
  // With outValue unset, the value parameter at index 5 becomes a null full pointer: four zero
  // bytes on its own.
  ASSERT_EQ(kRpcOk, EncodeOut(proc, server, &arena, wire));  // no value: a null pointer
  std::vector<uint8_t> stub;
  NdrEncoder enc(&stub);
  ASSERT_EQ(kRpcOk, enc.EncodeTop(*proc.params[5].type, wire[5]));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0}), stub);
  DmiRpcArgs client;
  // Decodes from the wire values directly, with no bytes between, so a null pointer must come back
  // as a null outValue.
  ASSERT_EQ(kRpcOk, DecodeOut(proc, wire, Sys(), &client));
  EXPECT_EQ(nullptr, client.outValue);
}

TEST(DmiRpcStatusMap, EachClassOfStatus) {
  // Each pair is an input status and the status MapRpcStatus must give for it.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},          {1726, 0x500}, {1820, 0x500}, {87, 0x501},  {1734, 0x501}, {1703, 0x502},
      {1719, 0x502},   {1722, 0x503}, {1759, 0x503}, {14, 0x504},  {1721, 0x504}, {5, 0x505},
      {1746, 0x505},   {1723, 0x507}, {1718, 0x506}, {1783, 0x506}};
  // Streaming in names the input whose mapping failed.
  for (auto [in, out] : cases) EXPECT_EQ(out, MapRpcStatus(in)) << in;
}

TEST(DmiRpcNodeAddress, FormatAndParse) {
  char* text = nullptr;
  // A non-empty endpoint is bracketed after the host; an empty endpoint gives the host alone, and
  // a null host gives only the bracketed endpoint.
  ASSERT_EQ(0u, FormatNodeAddressString("host", "1025", &text, Sys()));
  EXPECT_STREQ("host[1025]", text);
  DmiFree(text, Sys());
  ASSERT_EQ(0u, FormatNodeAddressString("host", "", &text, Sys()));
  EXPECT_STREQ("host", text);
  DmiFree(text, Sys());
  ASSERT_EQ(0u, FormatNodeAddressString(nullptr, "ep", &text, Sys()));
  EXPECT_STREQ("[ep]", text);
  DmiFree(text, Sys());

  struct {
    const char* text;
    const char* host;
    const char* endpoint;
  } const cases[] = {{"host[1025]", "host", "1025"}, {"host[]", "host[]", nullptr}, {"[ep]", nullptr, "ep"},
                     {"a[b]c", "a[b]c", nullptr},    {"a]b[", "a]b[", nullptr},   {"", nullptr, nullptr}};
  for (const auto& c : cases) {
    char* host = nullptr;
    char* endpoint = nullptr;
    ASSERT_EQ(0u, ParseNodeAddressString(&host, &endpoint, c.text, Sys()));
    EXPECT_STREQ(c.host, host) << c.text;
    EXPECT_STREQ(c.endpoint, endpoint) << c.text;
    DmiFree(host, Sys());
    DmiFree(endpoint, Sys());
  }
}

TEST(DmiRpcNodeAddress, FromABinding) {
  RpcBinding* binding = nullptr;
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncacn_ip_tcp:10.0.0.1[2001]", &binding));
  DmiNodeAddress* node = nullptr;
  // The address is formatted as host[endpoint], the rpc is fixed as DCE and the transport is the
  // binding's protocol sequence.
  ASSERT_EQ(0u, BindingToNodeAddress(binding, &node, Sys()));
  EXPECT_STREQ("10.0.0.1[2001]", node->address->body);
  EXPECT_STREQ("DCE", node->rpc->body);
  EXPECT_STREQ("ncacn_ip_tcp", node->transport->body);
  DmiFreeNodeAddress(node, Sys());
  (void)RpcBindingFree(&binding);
}

}  // namespace
