// Protocol towers against the bytes of an independent encoder
// (epm_tower_golden.py, impacket's epm floors), and against hostile towers.
#include "platform/rpc/epm_tower.h"

#include "base/bytes.h"
#include "platform/rpc/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace platform::rpc;

// name -> tower bytes, one "name hex" line each from the golden script.
std::map<std::string, std::vector<uint8_t>> GoldenTowers() {
  std::map<std::string, std::vector<uint8_t>> towers;
  // Runs the golden script and reads all its output. If the script cannot start or prints nothing,
  // the map comes back empty, and MatchesTheIndependentEncoder then fails on its count of 3 with
  // the hint about a missing module.
  FILE* p = ::popen("/usr/bin/python3 " DMI_SOURCE_DIR "/tests/platform/rpc/epm_tower_golden.py", "r");
  if (p == nullptr) return towers;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  ::pclose(p);
  std::istringstream lines(text);
  std::string name, hex;
  // Each line is split into a name and a hex string. Every two hex digits become one byte, and an
  // odd last digit is dropped: "0a1" gives {0x0a}. A non-hex pair makes std::stoul throw.
  while (lines >> name >> hex) {
    std::vector<uint8_t>& t = towers[name];
    for (size_t i = 0; i + 1 < hex.size(); i += 2) t.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return towers;
}

// An unparsable UUID is recorded as a test failure, not an abort, so the id is still returned with
// whatever the parse left in it.
SyntaxId Syntax(const char* uuid, uint16_t major, uint16_t minor) {
  SyntaxId id;
  EXPECT_TRUE(UuidFromString(uuid, &id.uuid));
  id.versMajor = major;
  id.versMinor = minor;
  return id;
}

const SyntaxId kIface = Syntax("6a2f1c30-9b4e-4d7a-8c11-3e5f70a9b2d4", 3, 1);

// These fixed port and address values are what the golden "tcp" entry was encoded from; changing
// them breaks the byte comparison.
Tower TcpTower() {
  Tower t;
  t.interface = kIface;
  t.transferSyntax = NdrTransferSyntax();
  t.protseq = TowerProtseq::kTcp;
  t.port = 49153;
  t.ipv4 = {192, 168, 17, 5};
  return t;
}

Tower LocalTower() {
  Tower t;
  t.interface = kIface;
  t.transferSyntax = NdrTransferSyntax();
  t.protseq = TowerProtseq::kLocal;
  t.endpoint = "dmi-service_1.x";
  return t;
}

// Leaves protseq, port and address at the Tower defaults; this is the golden "tcp_map_query" case.
Tower MapQueryTower() {
  Tower t;
  t.interface = Syntax("e1af8308-5d1f-11c9-91a4-08002b14a0fa", 3, 0);
  t.transferSyntax = NdrTransferSyntax();
  return t;
}

TEST(EpmTower, MatchesTheIndependentEncoder) {
  auto golden = GoldenTowers();
  ASSERT_EQ(3u, golden.size()) << "epm_tower_golden.py did not run (python3-impacket missing?)";
  const struct {
    const char* name;
    Tower tower;
  } cases[] = {{"tcp", TcpTower()}, {"tcp_map_query", MapQueryTower()}, {"local", LocalTower()}};
  // Each case is checked in both directions: our encoding must equal the golden bytes exactly, and
  // decoding the golden bytes must give back the same Tower.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ours;
    ASSERT_EQ(kRpcOk, EncodeTower(c.tower, &ours));
    EXPECT_EQ(golden[c.name], ours);
    Tower back;
    ASSERT_EQ(kRpcOk, DecodeTower(golden[c.name], &back));
    EXPECT_EQ(c.tower, back);
  }
}

TEST(EpmTower, EmptyLocalNameEitherWay) {
  Tower t = LocalTower();
  t.endpoint.clear();
  std::vector<uint8_t> bytes;
  ASSERT_EQ(kRpcOk, EncodeTower(t, &bytes));
  Tower back = LocalTower();
  ASSERT_EQ(kRpcOk, DecodeTower(bytes, &back));
  EXPECT_EQ(t, back);
  // The same query with no rhs bytes at all: drop the NUL, fix its count.
  bytes.pop_back();
  bytes[bytes.size() - 2] = 0;
  back = LocalTower();
  ASSERT_EQ(kRpcOk, DecodeTower(bytes, &back));
  EXPECT_EQ(t, back);
}

// Names a connect refuses: the encoder does not write them, and the
// decoder does not take them from a peer's tower.
const std::string kBadLocalNames[] = {"../x", "a/b", ".hidden", "name with blank", std::string(65, 'n')};

TEST(EpmTower, EncodeRefusesABadLocalName) {
  for (const std::string& name : kBadLocalNames) {
    SCOPED_TRACE(name);
    Tower t = LocalTower();
    t.endpoint = name;
    // The output starts non-empty so the test can see that a refusal leaves it untouched rather
    // than cleared or partly written.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(kRpcInvalidEndpointFormat, EncodeTower(t, &out));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), out);
  }
}

TEST(EpmTower, DecodeRefusesABadLocalName) {
  for (const std::string& name : kBadLocalNames) {
    SCOPED_TRACE(name);
    // A valid name of the same length, then the bad one over it (the rhs
    // of floor 4 starts at offset 64).
    Tower t = LocalTower();
    // The valid name is capped at kMaxLocalEndpointLength, so for the 65-character name the splice
    // below makes the tower longer than the encoded one.
    t.endpoint = std::string(std::min<size_t>(name.size(), kMaxLocalEndpointLength), 'n');
    std::vector<uint8_t> bytes;
    ASSERT_EQ(kRpcOk, EncodeTower(t, &bytes));
    std::vector<uint8_t> bad(bytes.begin(), bytes.begin() + 64);
    bad.insert(bad.end(), name.begin(), name.end());
    // Keeps the encoded bytes from the valid name's NUL onward, so the spliced name is followed by
    // a NUL.
    bad.insert(bad.end(), bytes.begin() + 64 + static_cast<ptrdiff_t>(t.endpoint.size()), bytes.end());
    // Rewrites floor 4's rhs length to cover the new name plus its NUL. For "../x" the name "nnnn"
    // is replaced and the length becomes 5.
    bytes::Put16(bad.data() + 62, static_cast<uint16_t>(name.size() + 1));
    Tower out = LocalTower();
    // The out Tower starts as LocalTower(), and the next check requires a refused decode to leave
    // it unchanged.
    EXPECT_EQ(kRpcProtseqNotSupported, DecodeTower(bad, &out));
    EXPECT_EQ(LocalTower(), out);
  }
}

// Every prefix of a valid tower is refused, read only within its bytes
// (each prefix is its own allocation, so a read past it is reported).
TEST(EpmTower, EveryTruncationRefused) {
  for (const Tower& t : {TcpTower(), LocalTower()}) {
    std::vector<uint8_t> whole;
    ASSERT_EQ(kRpcOk, EncodeTower(t, &whole));
    // n runs from 0 to size-1, so every prefix short of the whole tower is tried, including the
    // empty one.
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
      Tower out = LocalTower();
      RpcStatus rc = DecodeTower(prefix, &out);
      EXPECT_NE(kRpcOk, rc);
      EXPECT_EQ(LocalTower(), out);
    }
  }
}

TEST(EpmTower, HostileTowersRefused) {
  std::vector<uint8_t> tcp;
  ASSERT_EQ(kRpcOk, EncodeTower(TcpTower(), &tcp));
  std::vector<uint8_t> local;
  ASSERT_EQ(kRpcOk, EncodeTower(LocalTower(), &local));
  // Offsets in both towers: count 0; floor 1 lhs_length 2, identifier 4,
  // rhs_length 23; floor 3 identifier 54; floor 4 identifier 61, rhs_length
  // 62, rhs 64. Floor 5 of the tcp tower: rhs_length 69.
  using Edit = void (*)(std::vector<uint8_t>*);
  const struct {
    const char* name;
    bool local;
    Edit edit;
    RpcStatus want;
  } cases[] = {
      {"floor count 0xffff", false, [](auto* b) { (*b)[0] = 0xff; (*b)[1] = 0xff; }, kRpcBadStubData},
      {"one floor more than present", false, [](auto* b) { (*b)[0] = 6; }, kRpcBadStubData},
      {"one floor fewer: bytes left over", false, [](auto* b) { (*b)[0] = 4; }, kRpcBadStubData},
      {"trailing byte", false, [](auto* b) { b->push_back(0); }, kRpcBadStubData},
      {"lhs length 0xffff", false, [](auto* b) { (*b)[2] = 0xff; (*b)[3] = 0xff; }, kRpcBadStubData},
      {"last rhs one beyond the end", false, [](auto* b) { (*b)[69] = 5; }, kRpcBadStubData},
      {"rhs length 0xffff", false, [](auto* b) { (*b)[23] = 0xff; (*b)[24] = 0xff; }, kRpcBadStubData},
      {"above the size cap", false, [](auto* b) { b->resize(kMaxTowerSize + 1); }, kRpcBadStubData},
      {"no floors at all", false, [](auto* b) { b->assign({0, 0}); }, kRpcProtseqNotSupported},
      {"named-pipe floor", false, [](auto* b) { (*b)[61] = 0x0f; }, kRpcProtseqNotSupported},
      {"interface floor not a UUID", false, [](auto* b) { (*b)[4] = 0x0c; }, kRpcProtseqNotSupported},
      {"port of three bytes", false,
       [](auto* b) { (*b)[62] = 3; b->insert(b->begin() + 64, 0); }, kRpcProtseqNotSupported},
      {"local protocol on a tcp tower", false, [](auto* b) { (*b)[54] = 0x0c; }, kRpcProtseqNotSupported},
      {"local name without its NUL", true, [](auto* b) { b->back() = 'y'; }, kRpcProtseqNotSupported},
      {"local name with a NUL inside", true, [](auto* b) { (*b)[64] = 0; }, kRpcProtseqNotSupported},
      {"local name beyond the end", true, [](auto* b) { (*b)[62] = 0x40; }, kRpcBadStubData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the chosen encoded tower, so the edits never add up across
    // cases.
    std::vector<uint8_t> b = c.local ? local : tcp;
    c.edit(&b);
    // Asks the vector to drop spare capacity so its allocation ends at its last byte; a read past
    // the edited tower then falls outside it.
    b.shrink_to_fit();
    Tower out = LocalTower();
    // The status must match exactly: the table expects kRpcBadStubData for broken lengths and
    // counts, and kRpcProtseqNotSupported for well-formed floors the decoder does not accept.
    EXPECT_EQ(c.want, DecodeTower(b, &out));
    EXPECT_EQ(LocalTower(), out);
  }
}

}  // namespace
