// The NDR engine against golden bytes from an independent encoder
// (ndr_golden.py, impacket's NDR classes), and against hostile stubs.
#include "platform/rpc/ndr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/rpc/test_interface.h"
#include "tests/support/golden_bytes.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;

using testsupport::SameBytes;

std::map<std::string, std::vector<uint8_t>> Goldens() {
  return testsupport::RunGoldens("/usr/bin/python3 " DMI_SOURCE_DIR "/tests/platform/rpc/ndr_golden.py");
}

struct GoldenCase {
  const char* name;
  const NdrType* type;
  NdrValue (*make)(Build&);
};

const GoldenCase kCases[] = {
    {"aligned", &kAligned,
     [](Build& b) { return b.Struct({b.U(0x11), b.U(0x22334455), b.U(0x66), b.U(0x0102030405060708)}); }},
    {"counted", &kCountedPtr,
     [](Build& b) {
       NdrValue arr = b.Array({b.U(1), b.U(2), b.U(3)});
       return b.Ptr(b.Struct({b.U(3), arr}));
     }},
    {"outer", &kOuter,
     [](Build& b) {
       return b.Struct({b.U(7), b.Str(std::string_view("nm\0", 3)), b.Struct({b.Str("inner"), b.U(9)}), b.Str("bb")});
     }},
    {"pair", &kPair,
     [](Build& b) {
       NdrValue p1 = b.Ptr(b.Str(std::string_view("same\0", 5)));
       return b.Struct({p1, b.Alias(p1)});
     }},
    {"union_u32", &kData, [](Build& b) { return b.Struct({b.U(5), b.Union(1, b.U(0xdeadbeef))}); }},
    {"union_hyper", &kData, [](Build& b) { return b.Struct({b.U(5), b.Union(2, b.U(0x1122334455667788))}); }},
    {"union_str", &kData,
     [](Build& b) { return b.Struct({b.U(5), b.Union(8, b.Ptr(b.Str(std::string_view("x\0", 2))))}); }},
};

TEST(NdrGolden, EncodeMatchesIndependentEncoderAndDecodesBack) {
  auto goldens = Goldens();
  ASSERT_EQ(goldens.size(), std::size(kCases)) << "ndr_golden.py did not run (python3-impacket missing?)";
  for (const GoldenCase& c : kCases) {
    SCOPED_TRACE(c.name);
    NdrArena arena;
    Build b(arena);
    std::vector<uint8_t> out;
    NdrEncoder enc(&out);
    ASSERT_EQ(kRpcOk, enc.EncodeTop(*c.type, c.make(b)));
    EXPECT_TRUE(SameBytes(out, goldens[c.name]));

    // The golden bytes decode into a tree that encodes to our bytes again.
    NdrArena decoded;
    NdrValue v;
    NdrDecoder dec(goldens[c.name], &decoded);
    ASSERT_EQ(kRpcOk, dec.DecodeTop(*c.type, &v));
    EXPECT_EQ(goldens[c.name].size(), dec.offset());
    std::vector<uint8_t> again;
    NdrEncoder enc2(&again);
    ASSERT_EQ(kRpcOk, enc2.EncodeTop(*c.type, v));
    EXPECT_EQ(out, again);
  }
}

TEST(NdrDecode, RepeatedFullPointerIdAliasesOneReferent) {
  NdrArena arena;
  Build b(arena);
  NdrValue p1 = b.Ptr(b.Str("shared"));
  std::vector<uint8_t> out;
  NdrEncoder enc(&out);
  ASSERT_EQ(kRpcOk, enc.EncodeTop(kPair, b.Struct({p1, b.Alias(p1)})));
  NdrArena decoded;
  NdrValue v;
  NdrDecoder dec(out, &decoded);
  ASSERT_EQ(kRpcOk, dec.DecodeTop(kPair, &v));
  ASSERT_NE(nullptr, v.items[0].items);
  EXPECT_EQ(v.items[0].items, v.items[1].items);
}

// Hostile stubs: each must give its status, read nothing out of bounds and
// allocate nothing beyond what the stub can hold.
struct HostileCase {
  const char* name;
  const NdrType* type;
  std::vector<uint8_t> stub;
  RpcStatus want;
};

std::vector<uint8_t> Le32(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

// A [string] char[4] in a structure, and a conformant varying array of u32.
constexpr NdrType kNote = NdrVaryingArray(&kNdrU8, 4);
constexpr NdrType kWindow = NdrConformantVaryingArray(&kNdrU32);

TEST(NdrVarying, OffsetAndCountsBeforeTheElements) {
  NdrArena arena;
  Build b(arena);
  std::vector<uint8_t> out;
  NdrEncoder enc(&out);
  NdrValue note = b.Bytes("ab");
  ASSERT_EQ(kRpcOk, enc.EncodeTop(kNote, note));
  NdrValue window = b.Array({b.U(7), b.U(8)});
  window.u = 5;  // room for 5, 2 sent
  ASSERT_EQ(kRpcOk, enc.EncodeTop(kWindow, window));
  std::vector<uint8_t> want = Le32({0, 2});
  want.insert(want.end(), {'a', 'b', 0, 0});
  for (uint8_t x : Le32({5, 0, 2, 7, 8})) want.push_back(x);
  EXPECT_EQ(want, out);

  NdrArena decoded;
  NdrDecoder dec(out, &decoded);
  NdrValue v1, v2;
  ASSERT_EQ(kRpcOk, dec.DecodeTop(kNote, &v1));
  ASSERT_EQ(kRpcOk, dec.DecodeTop(kWindow, &v2));
  EXPECT_EQ(std::string("ab"), std::string(reinterpret_cast<const char*>(v1.bytes), v1.count));
  ASSERT_EQ(2u, v2.count);
  EXPECT_EQ(5u, v2.u);
  EXPECT_EQ(8u, v2.items[1].u);

  NdrEncoder tooLong(&out);
  EXPECT_EQ(kRpcInvalidBound, tooLong.EncodeTop(kNote, b.Bytes("abcde")));
}

TEST(NdrDecode, HostileStubsAreRefused) {
  std::vector<uint8_t> enumTooBig = Le32({5});
  enumTooBig.push_back(0x01);
  enumTooBig.push_back(0x80);  // tag 0x8001
  std::vector<uint8_t> unknownTag = Le32({5});
  unknownTag.push_back(0x03);
  unknownTag.push_back(0x00);
  unknownTag.resize(16, 0);
  const HostileCase cases[] = {
      {"empty", &kStr, {}, kRpcBadStubData},
      {"truncated struct", &kAligned, {0x11, 0, 0, 0, 0x55}, kRpcBadStubData},
      // size 0x10000000, referent id, then a conformance far beyond the stub
      {"conformance beyond stub", &kStr, Le32({0x10000000, 0x20000, 0x10000000}), kRpcBadStubData},
      {"conformance beyond stub (array of structs)", &kCountedPtr, Le32({0x20000, 0xFFFFFFFF, 0xFFFFFFFF}),
       kRpcBadStubData},
      // size says 9, the array holds 2
      {"size_is disagrees", &kStr, Le32({9, 0x20000, 2, 0x00006161}), kRpcBadStubData},
      // Pair: p1 -> Str whose body pointer repeats p1's id at another type
      // (size 2 matches the field count of what the id names, so only the
      // type check stands in the way)
      {"referent cycle", &kPair, Le32({0x20000, 0, 2, 0x20000}), kRpcBadStubData},
      {"union tag unknown", &kData, unknownTag, kRpcInvalidTag},
      {"enum16 above 0x7FFF", &kData, enumTooBig, kRpcEnumValueOutOfRange},
      {"varying: offset not 0", &kNote, Le32({1, 1, 0x61}), kRpcBadStubData},
      {"varying: count above its maximum", &kNote, Le32({0, 5, 0x61616161, 0x61}), kRpcBadStubData},
      {"conformant varying: count above the maximum", &kWindow, Le32({1, 0, 2, 7, 8}), kRpcBadStubData},
      {"conformant varying: count beyond stub", &kWindow, Le32({0xFFFFFFFF, 0, 0xFFFFFFFF, 7}),
       kRpcBadStubData},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    NdrArena arena;
    NdrValue v;
    NdrDecoder dec(c.stub, &arena);
    EXPECT_EQ(c.want, dec.DecodeTop(*c.type, &v));
    EXPECT_LE(arena.used(), size_t{4096});
  }
}

// Many small blocks count what they really take, and a block freed early
// gives its count back, so a loop of allocate and free stays within the
// cap however long it runs.
TEST(NdrArenaCap, CountsEachBlocksKeepAndGivesFreedBlocksBack) {
  NdrArena arena;
  constexpr size_t kSmall = 1000;
  for (size_t i = 0; i < kSmall; ++i) ASSERT_NE(nullptr, arena.Allocate(1));
  // At least the 16 aligned bytes, the block's slot and a heap header each.
  EXPECT_GE(arena.used(), kSmall * (16 + sizeof(void*) + 2 * sizeof(size_t)));

  NdrArena loop;
  constexpr size_t kBlock = size_t{1} << 20;
  // A few rounds more than the cap would hold if nothing came back.
  for (size_t i = 0; i < NdrArena::kMaxArenaBytes / kBlock + 2; ++i) {
    void* p = loop.Allocate(kBlock);
    ASSERT_NE(nullptr, p) << "round " << i;
    loop.Free(p);
  }
  EXPECT_EQ(0u, loop.used());
  // A block that is not the last one stays, and so does its count.
  void* first = loop.Allocate(kBlock);
  ASSERT_NE(nullptr, loop.Allocate(1));
  size_t both = loop.used();
  loop.Free(first);
  EXPECT_EQ(both, loop.used());
}

TEST(NdrEncode, RefusesWhatCannotBeSent) {
  NdrArena arena;
  Build b(arena);
  std::vector<uint8_t> out;
  NdrEncoder enc(&out);
  EXPECT_EQ(kRpcInvalidTag, enc.EncodeTop(kData, b.Struct({b.U(5), b.Union(4, b.U(1))})));
  NdrEncoder enc2(&out);
  EXPECT_EQ(kRpcInvalidBound, enc2.EncodeTop(kStr, b.Struct({b.U(3), b.Ptr(b.Bytes("ab"))})));
}

}  // namespace
