// The endpoint mapper's entry table: replace against no-replace, who may
// delete, lookup filters and cursors, map matching, the bounds, and the
// entries of ended processes.
#include "platform/rpc/epm_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace {

using namespace platform::rpc;

SyntaxId If(const char* uuid, uint16_t major, uint16_t minor) {
  SyntaxId id;
  EXPECT_TRUE(UuidFromString(uuid, &id.uuid));
  id.versMajor = major;
  id.versMinor = minor;
  return id;
}

const SyntaxId kIfA = If("11111111-2222-3333-4444-555555555555", 1, 2);
const SyntaxId kIfB = If("66666666-7777-8888-9999-aaaaaaaaaaaa", 2, 0);
const Uuid kObj = If("0badc0de-0000-4000-8000-000000000001", 0, 0).uuid;

std::vector<uint8_t> TcpTower(const SyntaxId& iface, uint16_t port) {
  Tower t;
  t.interface = iface;
  t.transferSyntax = NdrTransferSyntax();
  t.protseq = TowerProtseq::kTcp;
  t.port = port;
  t.ipv4 = {127, 0, 0, 1};
  std::vector<uint8_t> out;
  EXPECT_EQ(kRpcOk, EncodeTower(t, &out));
  return out;
}

std::vector<uint8_t> LocalTower(const SyntaxId& iface, const std::string& name) {
  Tower t;
  t.interface = iface;
  t.transferSyntax = NdrTransferSyntax();
  t.protseq = TowerProtseq::kLocal;
  t.endpoint = name;
  std::vector<uint8_t> out;
  EXPECT_EQ(kRpcOk, EncodeTower(t, &out));
  return out;
}

Tower Query(const SyntaxId& iface, TowerProtseq protseq) {
  Tower t;
  t.interface = iface;
  t.transferSyntax = NdrTransferSyntax();
  t.protseq = protseq;
  return t;
}

const EpmOwner kAlice{1000, 10, 1};
const EpmOwner kBob{1001, 11, 1};

// Every owner is alive unless the test says otherwise; root alone is
// trusted, whoever runs the test.
class EpmTableTest : public ::testing::Test {
 protected:
  std::set<uint32_t> dead;
  EpmTable table{[this](const EpmOwner& o) { return dead.count(o.pid) == 0; }, EpmTableOptions{{0}}};

  std::vector<uint16_t> MappedPorts(const SyntaxId& iface, const Uuid& object = Uuid{}) {
    std::vector<std::vector<uint8_t>> towers;
    EpmCursor cursor = 0;
    bool more = false;
    table.Map(Query(iface, TowerProtseq::kTcp), object, 100, &cursor, &towers, &more);
    std::vector<uint16_t> ports;
    for (const auto& t : towers) {
      Tower d;
      EXPECT_EQ(kRpcOk, DecodeTower(t, &d));
      ports.push_back(d.port);
    }
    return ports;
  }
};

TEST_F(EpmTableTest, ReplaceDropsTheOwnersOldEndpointsNoReplaceKeepsThem) {
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1000), "one"}}, true, kAlice));
  // A restarted server with replace: its old endpoint goes.
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1001), "two"}}, true, kAlice));
  EXPECT_EQ((std::vector<uint16_t>{1001}), MappedPorts(kIfA));
  // Without replace both stand; the same entry again is not doubled.
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1002), ""}}, false, kAlice));
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1002), ""}}, false, kAlice));
  EXPECT_EQ((std::vector<uint16_t>{1001, 1002}), MappedPorts(kIfA));
  // Replace touches neither another protocol sequence, nor another object,
  // nor another uid's entries.
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, LocalTower(kIfA, "srv"), ""}}, false, kAlice));
  ASSERT_EQ(kRpcOk, table.Insert({{kObj, TcpTower(kIfA, 1003), ""}}, false, kAlice));
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1004), ""}}, true, kBob));
  EXPECT_EQ((std::vector<uint16_t>{1001, 1002, 1004}), MappedPorts(kIfA));
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1005), ""}}, true, kAlice));
  EXPECT_EQ((std::vector<uint16_t>{1004, 1005}), MappedPorts(kIfA));
  EXPECT_EQ(4u, table.size());  // 1004, 1005, srv, the object's 1003
}

TEST_F(EpmTableTest, DeleteOnlyByTheInsertingUidAndAllOrNothing) {
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1000), ""}}, false, kAlice));
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfB, 2000), ""}}, false, kBob));
  EXPECT_EQ(kRpcAccessDenied, table.Delete({{Uuid{}, TcpTower(kIfB, 2000), ""}}, kAlice.uid));
  // One entry of the caller's and one that is not there: nothing goes.
  EXPECT_EQ(kEptNotRegistered,
            table.Delete({{Uuid{}, TcpTower(kIfA, 1000), ""}, {Uuid{}, TcpTower(kIfA, 9), ""}}, kAlice.uid));
  EXPECT_EQ(kRpcAccessDenied,
            table.Delete({{Uuid{}, TcpTower(kIfA, 1000), ""}, {Uuid{}, TcpTower(kIfB, 2000), ""}}, kAlice.uid));
  EXPECT_EQ(2u, table.size());
  EXPECT_EQ(kRpcOk, table.Delete({{Uuid{}, TcpTower(kIfA, 1000), ""}}, kAlice.uid));
  EXPECT_EQ(kEptNotRegistered, table.Delete({{kObj, TcpTower(kIfB, 2000), ""}}, kBob.uid));  // other object
  EXPECT_TRUE(MappedPorts(kIfA).empty());
  EXPECT_EQ((std::vector<uint16_t>{2000}), MappedPorts(kIfB));
}

TEST_F(EpmTableTest, BadEntriesAndTheBoundsRefuseTheWholeInsert) {
  std::vector<uint8_t> hostile = TcpTower(kIfA, 1);
  hostile[0] = 0x40;  // floor count far beyond the bytes
  EXPECT_EQ(kEptInvalidEntry, table.Insert({{Uuid{}, TcpTower(kIfA, 1), ""}, {Uuid{}, hostile, ""}}, false, kAlice));
  EXPECT_EQ(kEptInvalidEntry, table.Insert({{Uuid{}, TcpTower(kIfA, 1), std::string(64, 'x')}}, false, kAlice));
  EXPECT_EQ(0u, table.size());

  std::vector<EpmTable::NewEntry> many;
  for (uint16_t p = 1; p <= kMaxEntriesPerUid; ++p) many.push_back({Uuid{}, TcpTower(kIfA, p), ""});
  ASSERT_EQ(kRpcOk, table.Insert(many, false, kAlice));
  EXPECT_EQ(kEptCantPerformOp, table.Insert({{Uuid{}, TcpTower(kIfB, 1), ""}}, false, kAlice));
  // A refused replace leaves the old entries in place.
  many.push_back({Uuid{}, TcpTower(kIfA, 0xFFFF), ""});
  EXPECT_EQ(kEptCantPerformOp, table.Insert(many, true, kAlice));
  EXPECT_EQ(1u, MappedPorts(kIfA).front());
  EXPECT_EQ(kMaxEntriesPerUid, table.size());
  EXPECT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfB, 1), ""}}, false, kBob));  // another uid has room
}

TEST_F(EpmTableTest, LookupFiltersAndGoesOnFromItsCursor) {
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1), ""},
                                  {kObj, TcpTower(kIfA, 2), ""},
                                  {Uuid{}, TcpTower(If("11111111-2222-3333-4444-555555555555", 1, 0), 3), ""},
                                  {Uuid{}, TcpTower(If("11111111-2222-3333-4444-555555555555", 2, 0), 4), ""},
                                  {kObj, TcpTower(kIfB, 5), "b"}},
                                 false, kAlice));
  struct Case {
    const char* name;
    EpmFilter filter;
    std::vector<uint16_t> ports;
  };
  const Case cases[] = {
      {"all", {kEpAllElements, {}, {}, kVersAll}, {1, 2, 3, 4, 5}},
      {"by interface, any version", {kEpMatchByIf, {}, kIfA, kVersAll}, {1, 2, 3, 4}},
      {"compatible with 1.1", {kEpMatchByIf, {}, If("11111111-2222-3333-4444-555555555555", 1, 1), kVersCompatible},
       {1, 2}},
      {"exactly 1.0", {kEpMatchByIf, {}, If("11111111-2222-3333-4444-555555555555", 1, 0), kVersExact}, {3}},
      {"major 1", {kEpMatchByIf, {}, kIfA, kVersMajorOnly}, {1, 2, 3}},
      {"up to 1.2", {kEpMatchByIf, {}, kIfA, kVersUpTo}, {1, 2, 3}},
      {"by object", {kEpMatchByObj, kObj, {}, kVersAll}, {2, 5}},
      {"by both", {kEpMatchByBoth, kObj, kIfB, kVersAll}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two at a time: the cursor carries the walk on.
    std::vector<uint16_t> seen;
    EpmCursor cursor = 0;
    bool more = true;
    for (int round = 0; more && round < 10; ++round) {
      std::vector<EpmEntry> got;
      table.Lookup(c.filter, 2, &cursor, &got, &more);
      EXPECT_LE(got.size(), 2u);
      for (const EpmEntry& e : got) seen.push_back(e.decoded.port);
    }
    EXPECT_FALSE(more);
    EXPECT_EQ(c.ports, seen);
  }
}

TEST_F(EpmTableTest, MapMatchesInterfaceVersionProtocolAndObject) {
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1), ""},
                                  {Uuid{}, LocalTower(kIfA, "srv"), ""},
                                  {kObj, TcpTower(kIfA, 2), ""}},
                                 false, kAlice));
  EXPECT_EQ((std::vector<uint16_t>{1}), MappedPorts(kIfA));
  EXPECT_EQ((std::vector<uint16_t>{1}), MappedPorts(If("11111111-2222-3333-4444-555555555555", 1, 0)));
  EXPECT_TRUE(MappedPorts(If("11111111-2222-3333-4444-555555555555", 1, 3)).empty());  // newer minor
  EXPECT_TRUE(MappedPorts(If("11111111-2222-3333-4444-555555555555", 2, 0)).empty());  // other major
  EXPECT_EQ((std::vector<uint16_t>{2}), MappedPorts(kIfA, kObj));
  // An object without entries of its own is served by the nil object's.
  EXPECT_EQ((std::vector<uint16_t>{1}), MappedPorts(kIfA, If("0badc0de-0000-4000-8000-000000000002", 0, 0).uuid));

  std::vector<std::vector<uint8_t>> towers;
  EpmCursor cursor = 0;
  bool more = false;
  table.Map(Query(kIfA, TowerProtseq::kLocal), Uuid{}, 1, &cursor, &towers, &more);
  ASSERT_EQ(1u, towers.size());
  EXPECT_EQ(LocalTower(kIfA, "srv"), towers[0]);
  EXPECT_FALSE(more);
}

TEST_F(EpmTableTest, EntriesOfAnEndedProcessAreDropped) {
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1), ""}}, false, kAlice));
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 2), ""}}, false, kBob));
  dead.insert(kAlice.pid);
  EXPECT_EQ((std::vector<uint16_t>{2}), MappedPorts(kIfA));
  EXPECT_EQ(1u, table.size());
}

// An account that registers an interface before its real server does not
// take the server's clients: map gives trusted owners' towers first, and
// the cursor walks both groups.
TEST_F(EpmTableTest, MapGivesTrustedOwnersTowersFirst) {
  const EpmOwner mallory{1002, 12, 1};
  const EpmOwner root{0, 13, 1};
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 1), ""}, {kObj, TcpTower(kIfA, 3), ""}}, false, mallory));
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 2), ""}}, false, root));
  ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, 4), ""}}, false, mallory));
  EXPECT_EQ((std::vector<uint16_t>{2, 1, 4}), MappedPorts(kIfA));
  // An object of the untrusted account's does not put its tower first: the
  // trusted group serves the object with its nil object's entries.
  EXPECT_EQ((std::vector<uint16_t>{2, 3}), MappedPorts(kIfA, kObj));

  // One tower a call, as a client resolving a binding asks.
  std::vector<uint16_t> walk;
  EpmCursor cursor = 0;
  bool more = true;
  for (int round = 0; more && round < 10; ++round) {
    std::vector<std::vector<uint8_t>> towers;
    table.Map(Query(kIfA, TowerProtseq::kTcp), Uuid{}, 1, &cursor, &towers, &more);
    for (const auto& t : towers) {
      Tower d;
      ASSERT_EQ(kRpcOk, DecodeTower(t, &d));
      walk.push_back(d.port);
    }
  }
  EXPECT_EQ((std::vector<uint16_t>{2, 1, 4}), walk);

  // A trusted owner that ended since the last sweep does not decide the
  // object: the live trusted nil-object tower still comes first.
  const EpmOwner ended{0, 15, 1};
  ASSERT_EQ(kRpcOk, table.Insert({{kObj, TcpTower(kIfA, 5), ""}}, false, ended));
  EXPECT_EQ((std::vector<uint16_t>{5, 3}), MappedPorts(kIfA, kObj));
  dead.insert(ended.pid);
  EXPECT_EQ((std::vector<uint16_t>{2, 3}), MappedPorts(kIfA, kObj));

  // The uids a table is told to trust count as root does.
  EpmTable told([](const EpmOwner&) { return true; }, EpmTableOptions{{0, mallory.uid + 1}});
  const EpmOwner service{mallory.uid + 1, 14, 1};
  ASSERT_EQ(kRpcOk, told.Insert({{Uuid{}, TcpTower(kIfA, 1), ""}}, false, mallory));
  ASSERT_EQ(kRpcOk, told.Insert({{Uuid{}, TcpTower(kIfA, 2), ""}}, false, service));
  std::vector<std::vector<uint8_t>> towers;
  cursor = 0;
  told.Map(Query(kIfA, TowerProtseq::kTcp), Uuid{}, 1, &cursor, &towers, &more);
  ASSERT_EQ(1u, towers.size());
  EXPECT_EQ(TcpTower(kIfA, 2), towers[0]);
  EXPECT_TRUE(more);
}

// The liveness of every owner is read at most once per sweep interval by
// inserts and lookups, and by an insert that a bound would refuse; a map
// checks the owners of what it gives.
TEST(EpmTableSweep, RunsOncePerIntervalAndWhenABoundWouldRefuse) {
  size_t checks = 0;
  std::set<uint32_t> dead;
  auto alive = [&](const EpmOwner& o) {
    ++checks;
    return dead.count(o.pid) == 0;
  };
  constexpr uint32_t kOwners = 50;
  for (std::chrono::milliseconds interval : {std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(1))}) {
    SCOPED_TRACE(interval.count());
    EpmTable table(alive, EpmTableOptions{{0}, interval});
    for (uint32_t pid = 1; pid <= kOwners; ++pid) {
      ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfA, static_cast<uint16_t>(pid)), ""}}, false,
                                     EpmOwner{1000, pid, 1}));
    }
    EpmFilter all;
    std::vector<EpmEntry> got;
    bool more = false;
    checks = 0;
    for (int i = 0; i < 10; ++i) {
      EpmCursor cursor = 0;
      table.Lookup(all, 1, &cursor, &got, &more);
    }
    EXPECT_EQ(interval.count() == 0 ? 10 * kOwners : 0u, checks);
    // A map asks after the owner of the one tower it gives, and drops an
    // ended owner's entry however recent the sweep.
    dead.insert(1);
    checks = 0;
    std::vector<std::vector<uint8_t>> towers;
    EpmCursor cursor = 0;
    table.Map(Query(kIfA, TowerProtseq::kTcp), Uuid{}, 1, &cursor, &towers, &more);
    ASSERT_EQ(1u, towers.size());
    EXPECT_EQ(TcpTower(kIfA, 2), towers[0]);
    EXPECT_EQ(interval.count() == 0 ? kOwners + 1 : 2u, checks);
    EXPECT_EQ(kOwners - 1, table.size());
    // A registration sweeps only when one is due; an empty one never.
    dead.insert(2);
    checks = 0;
    ASSERT_EQ(kRpcOk, table.Insert({}, false, EpmOwner{1000, 99, 1}));
    EXPECT_EQ(0u, checks);
    ASSERT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfB, 1), ""}}, false, EpmOwner{1000, 99, 1}));
    EXPECT_EQ(interval.count() == 0 ? kOwners - 1 : 0u, checks);
    EXPECT_EQ(interval.count() == 0 ? kOwners - 1 : kOwners, table.size());
    dead.clear();
  }
}

// An insert that the per-uid bound would refuse sweeps before it is
// refused: the entries of an ended process make room, however recent the
// last sweep; without such entries it is refused.
TEST(EpmTableSweep, AnInsertABoundWouldRefuseSweepsFirst) {
  std::set<uint32_t> dead;
  size_t checks = 0;
  auto alive = [&](const EpmOwner& o) {
    ++checks;
    return dead.count(o.pid) == 0;
  };
  EpmTable table(alive, EpmTableOptions{{0}, std::chrono::hours(1)});
  const EpmOwner first{1000, 20, 1};
  const EpmOwner second{1000, 21, 1};
  std::vector<EpmTable::NewEntry> many;
  for (uint16_t p = 1; p <= kMaxEntriesPerUid; ++p) many.push_back({Uuid{}, TcpTower(kIfA, p), ""});
  ASSERT_EQ(kRpcOk, table.Insert(many, false, first));
  checks = 0;
  EXPECT_EQ(kEptCantPerformOp, table.Insert({{Uuid{}, TcpTower(kIfB, 1), ""}}, false, second));
  EXPECT_EQ(1u, checks);  // one owner, read once
  dead.insert(first.pid);
  EXPECT_EQ(kRpcOk, table.Insert({{Uuid{}, TcpTower(kIfB, 1), ""}}, false, second));
  EXPECT_EQ(1u, table.size());
}

TEST(ProcessLiveness, APidIsAliveOnlyWithItsStartTime) {
  uint32_t self = static_cast<uint32_t>(::getpid());
  uint64_t start = ProcessStartTime(self);
  ASSERT_NE(0u, start);
  EXPECT_TRUE(ProcessAlive({0, self, start}));
  EXPECT_FALSE(ProcessAlive({0, self, start + 1}));  // a reused pid
  EXPECT_TRUE(ProcessAlive({0, self, 0}));            // start unknown: the pid alone
  EXPECT_FALSE(ProcessAlive({0, 0, 0}));
}

}  // namespace
