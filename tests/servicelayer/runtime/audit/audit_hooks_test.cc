// The audit hooks with a recording monitor entry: which DMI 1.x command is
// audited as what, how many records a command gives and which status each
// carries, and whose commands count.
#include "servicelayer/runtime/audit/audit_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/platform/os_locks.h"
#include "platform/os/account.h"
#include "servicelayer/runtime/audit/audit_map.h"
#include "servicelayer/runtime/audit/client_identity.h"
#include "servicelayer/runtime/command/runtime_hooks.h"

namespace {

// One monitor call as the test sees it, copied out of the record so it can be checked after
// AuditCommand returns.
struct Seen {
  uint32_t command, status, compId, groupId, attrId, handle, pid, lockHeld;
  std::string componentName;
};
// Global because the monitor is a plain function pointer with no context argument; the fixture
// clears it before each test.
std::vector<Seen> gSeen;

uint32_t Record(AuditRecord* r) {
  std::string name;
  // The name's size counts its terminating zero, so one byte less is copied.
  if (r->componentName != nullptr) name.assign(r->componentName->body, r->componentName->size - 1);
  gSeen.push_back({r->command, r->status, r->compId, r->groupId, r->attrId, r->managementHandle,
                   r->clientProcessId, r->lockHeld, name});
  // Returns 1 for every record.
  return 1;
}

// A command block with its confirm area behind it.
struct Block {
  std::vector<uint8_t> bytes;
  uint32_t length;
  // The confirm area of confirmLength bytes follows the block in the same vector; the fields
  // written are the code at +4, the block length at +8, the handle at +12 and the confirm length
  // at +28.
  Block(uint32_t code, uint32_t len, uint32_t confirmLength = 512)
      : bytes(len + confirmLength), length(len) {
    Put(4, code);
    Put(8, len);
    Put(12, 0x77);  // the management handle
    Put(28, confirmLength);
  }
  void Put(uint32_t off, uint32_t v) { bytes::Put32(bytes.data() + off, v); }
  // The offset counts from the end of the block, which is the start of the confirm area.
  void PutConfirm(uint32_t off, uint32_t v) { Put(length + off, v); }
  BlockView View() {
    return BlockView(bytes.data(), length, static_cast<uint32_t>(bytes.size() - length));
  }
};

class AuditHooksTest : public ::testing::Test {
 protected:
  // The monitor is set under the global lock, which every audit call in these tests also holds.
  void SetUp() override {
    gSeen.clear();
    OsGlobalLockGuard lock;
    AuditSetMonitor(Record);
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    AuditSetMonitor(nullptr);
  }
  void Audit(Block& b, const CallerInfo* caller = nullptr) {
    OsGlobalLockGuard lock;
    BlockView v = b.View();
    AuditCommand(v, caller);
  }
};

// Maps each command code to its audited code, with the value at +68 taken into account; 0 marks a
// code that is not audited. With 9 at +68, 0x201 and 0x540 map to 518, while 0x200 with 0 maps to
// 517.
TEST(AuditMapCommand, Table) {
  struct Case {
    uint32_t code;
    uint32_t classFilter;
    uint32_t want;
  } cases[] = {
      {0x100, 0, 512}, {0x101, 0, 513}, {0x200, 0, 517}, {0x201, 9, 518}, {0x203, 0, 517},
      {0x540, 9, 518}, {0x541, 0, 517}, {0x204, 0, 521}, {0x207, 0, 521}, {0x543, 0, 521},
      {0x208, 0, 522}, {0x20B, 0, 522}, {0x545, 0, 522}, {0x300, 0, 533}, {0x301, 0, 534},
      {0x302, 0, 0},   {0x303, 0, 0},   {0x304, 0, 525}, {0x306, 0, 525}, {0x546, 0, 525},
      {0x547, 0, 526}, {0x552, 0, 520}, {0x400, 0, 544}, {0x401, 0, 545}, {0x402, 0, 527},
      {0x50A, 0, 527}, {0x403, 0, 530}, {0x50B, 0, 530}, {0x500, 0, 523}, {0x501, 0, 524},
      {0x502, 0, 528}, {0x503, 0, 531}, {0x504, 0, 529}, {0x505, 0, 532}, {0x509, 0, 519},
      {0x518, 0, 546}, {0x102, 0, 0},   {0x50C, 0, 0},   {0x506, 0, 0},   {0x600, 0, 0},
  };
  for (const Case& c : cases) {
    Block b(c.code, 96);
    b.Put(68, c.classFilter);
    EXPECT_EQ(c.want, AuditMapCommand(c.code, b.View())) << std::hex << c.code;
  }
}

TEST(AuditMapCommand, InternalMarksComeFirst) {
  CallerInfo get, list;
  get.internalAttribute = true;
  list.internalComponentList = true;
  // The internal-attribute mark turns both 0x300 and 0x305 into 0x546 and 0x301 into 0x547, and
  // with no caller the code stays as it is.
  EXPECT_EQ(0x546u, AuditMarkedCode(0x300, &get));
  EXPECT_EQ(0x546u, AuditMarkedCode(0x305, &get));
  EXPECT_EQ(0x547u, AuditMarkedCode(0x301, &get));
  // The internal-component-list mark turns 0x200 into 0x552.
  EXPECT_EQ(0x552u, AuditMarkedCode(0x200, &list));
  EXPECT_EQ(0x300u, AuditMarkedCode(0x300, nullptr));
}

TEST_F(AuditHooksTest, ThreeListedComponentsGiveThreeRecordsStatusOnTheLast) {
  for (uint32_t status : {0u, 1u, 2u}) {
    gSeen.clear();
    Block b(0x200, 80);
    // +40 is the number of confirmed components and +44 the command status.
    b.Put(40, 3);
    b.Put(44, status);
    // Each listed component starts a 28-byte confirm entry with its id first, which gives ids 10,
    // 11 and 12.
    for (uint32_t i = 0; i < 3; ++i) b.PutConfirm(i * 28, 10 + i);
    Audit(b);
    ASSERT_EQ(3u, gSeen.size()) << status;
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(517u, gSeen[i].command);
      EXPECT_EQ(10 + i, gSeen[i].compId);
      EXPECT_EQ(0x77u, gSeen[i].handle);
      // Each record reports that the global lock was held.
      EXPECT_EQ(1u, gSeen[i].lockHeld);
      // Only the last record carries the status, except that status 2 goes on all three: status 1
      // gives 0, 0, 1 and status 2 gives 2, 2, 2.
      EXPECT_EQ(i == 2 ? status : (status == 2 ? 2u : 0u), gSeen[i].status) << status;
    }
  }
}

TEST_F(AuditHooksTest, ARefusedListIsOneRecordForTheAskedComponent) {
  Block b(0x201, 80);
  // With the list refused, the component asked for at +64 is audited once, with the refusal
  // status.
  b.Put(64, 4);
  b.Put(44, 0x20B);
  Audit(b);
  ASSERT_EQ(1u, gSeen.size());
  EXPECT_EQ(4u, gSeen[0].compId);
  EXPECT_EQ(0x20Bu, gSeen[0].status);
}

TEST_F(AuditHooksTest, ARowGetFailingAfterTwoValues) {
  Block b(0x304, 96);
  b.Put(64, 3);
  b.Put(68, 2);
  b.Put(80, 9);  // the attribute to continue after
  b.Put(44, 0x10004);
  // The row head gives the group at +0 and the number of values at +12, and each value entry
  // starts 16 bytes after the previous one with its attribute id first.
  b.PutConfirm(0, 2);   // the row head: group 2
  b.PutConfirm(12, 2);  // two values
  b.PutConfirm(16, 1);
  b.PutConfirm(32, 2);
  Audit(b);
  // Two records for the values placed, then one for the failure, which carries the status and the
  // group from the row head.
  ASSERT_EQ(3u, gSeen.size());
  EXPECT_EQ(525u, gSeen[0].command);
  EXPECT_EQ(1u, gSeen[0].attrId);
  EXPECT_EQ(0u, gSeen[0].status);
  EXPECT_EQ(2u, gSeen[1].attrId);
  EXPECT_EQ(0u, gSeen[1].status);
  EXPECT_EQ(0x10004u, gSeen[2].status);
  EXPECT_EQ(2u, gSeen[2].groupId);

  // None placed: the failure is for +80.
  gSeen.clear();
  // With no values placed, the failure record names the attribute from +80.
  b.PutConfirm(12, 0);
  Audit(b);
  ASSERT_EQ(1u, gSeen.size());
  EXPECT_EQ(9u, gSeen[0].attrId);
}

TEST_F(AuditHooksTest, AGetAuditsAnsweredValuesAndTheFailedRequest) {
  // 68 bytes of fixed fields plus three 16-byte requests, each with the group at +0 and the
  // attribute at +12.
  Block b(0x300, 68 + 3 * 16);
  b.Put(64, 3);
  b.Put(36, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    b.Put(68 + i * 16, 2);      // group
    b.Put(68 + i * 16 + 12, 5 + i);  // attribute
  }
  // Two of the three requests were confirmed before status 0x101.
  b.Put(40, 2);
  b.Put(44, 0x101);
  b.PutConfirm(0, 2);
  b.PutConfirm(4, 5);
  b.PutConfirm(12, 400);  // a value
  b.PutConfirm(16, 2);
  b.PutConfirm(20, 6);
  // The second answer has no value, so it gives no record.
  b.PutConfirm(28, 0);    // no value
  Audit(b);
  // One record for attribute 5 with its value, and one for the first unanswered request, attribute
  // 7, with the failing status.
  ASSERT_EQ(2u, gSeen.size());
  EXPECT_EQ(533u, gSeen[0].command);
  EXPECT_EQ(5u, gSeen[0].attrId);
  EXPECT_EQ(0u, gSeen[0].status);
  EXPECT_EQ(7u, gSeen[1].attrId);
  EXPECT_EQ(0x101u, gSeen[1].status);
}

// An install block's +68 is its file count: the group is the new one of
// the confirm, and none when the add failed.
TEST_F(AuditHooksTest, AnAddGroupRecordsTheNewGroupNeverTheFileCount) {
  struct Case {
    uint32_t status, confirmCount, confirmed, wantGroup;
  } cases[] = {{0, 1, 7, 7}, {0, 0, 7, 0}, {258, 0, 0, 0}, {527, 1, 0x1234, 0}};
  for (const Case& c : cases) {
    gSeen.clear();
    Block b(0x504, 88);
    b.Put(64, 5);
    b.Put(68, 1);  // one file
    b.Put(40, c.confirmCount);
    b.Put(44, c.status);
    b.PutConfirm(0, c.confirmed);
    Audit(b);
    ASSERT_EQ(1u, gSeen.size()) << c.status;
    EXPECT_EQ(529u, gSeen[0].command);
    EXPECT_EQ(5u, gSeen[0].compId);
    EXPECT_EQ(c.wantGroup, gSeen[0].groupId) << c.status;
    EXPECT_EQ(c.status, gSeen[0].status);
  }
}

TEST_F(AuditHooksTest, OwnProcessSetsAreAuditedAndItsGetsAndListsAreNot) {
  CallerInfo own;
  own.ownProcess = true;
  // An own-process caller with the internal-attribute mark: its set is still audited, as 0x547
  // mapped to 526.
  own.internalAttribute = true;
  Block set(0x301, 88);
  set.Put(64, 1);
  set.Put(36, 1);
  set.Put(68, 2);
  set.Put(80, 2);
  set.Put(40, 1);
  Audit(set, &own);
  ASSERT_EQ(1u, gSeen.size());
  EXPECT_EQ(526u, gSeen[0].command);
  // No pid was set on this caller, so the record's pid is 0.
  EXPECT_EQ(0u, gSeen[0].pid);

  gSeen.clear();
  Block get(0x300, 84);
  Audit(get, &own);
  CallerInfo groups;
  groups.ownProcess = true;
  groups.internalGroupList = true;
  Block list(0x205, 80);
  Audit(list, &groups);
  CallerInfo plain;
  plain.ownProcess = true;
  Block components(0x200, 80);
  Audit(components, &plain);
  // The marked get, the internal group list and the plain component list from the own process all
  // give no record.
  EXPECT_TRUE(gSeen.empty());
}

TEST_F(AuditHooksTest, AnIndicationIs546WithHandle0) {
  std::vector<uint8_t> ind(64);
  // An indication block with code 1 at +4, length 64 at +8 and 0x55 in the handle field at +12.
  bytes::Put32(ind.data() + 4, 1);
  bytes::Put32(ind.data() + 8, 64);
  bytes::Put32(ind.data() + 12, 0x55);
  BlockView v(ind.data(), 64, 0);
  OsGlobalLockGuard lock;
  // The runtime hooks are saved and put back, so the audit hooks installed here do not outlast
  // this test.
  SlRuntimeHooks saved = SlRuntime();
  AuditInstallHooks();
  // The indication is recorded with handle 0, whatever the block's handle field holds.
  SlRuntime().pfnAuditIndication(v, nullptr);
  (void)SlSetRuntimeHooks(&saved);
  ASSERT_EQ(1u, gSeen.size());
  EXPECT_EQ(546u, gSeen[0].command);
  EXPECT_EQ(0u, gSeen[0].handle);
}

TEST_F(AuditHooksTest, GivenNamesAreCopiedAndNothingIsAuditedWithoutMonitor) {
  Block b(0x403, 80);
  // The guard covers every call below, including the changes of monitor.
  OsGlobalLockGuard lock;
  char* name = static_cast<char*>(std::malloc(6));
  std::strcpy(name, "Gizmo");
  // The name is handed to AuditSend, which frees it; Record has already copied it, so the check
  // below still holds.
  AuditSend(b.View(), nullptr, 0, 4, 0, 0, name, nullptr, nullptr, false);
  ASSERT_EQ(1u, gSeen.size());
  EXPECT_EQ("Gizmo", gSeen[0].componentName);
  EXPECT_EQ(530u, gSeen[0].command);
  // Without a monitor, and for a code that is not audited, the names are
  // freed all the same (the leak checker would tell).
  AuditSetMonitor(nullptr);
  char* lost = static_cast<char*>(std::malloc(4));
  // With no monitor nothing is recorded, but the name is still released.
  AuditSend(b.View(), nullptr, 0, 4, 0, 0, lost, nullptr, nullptr, false);
  AuditSetMonitor(Record);
  Block none(0x102, 80);
  char* unaudited = static_cast<char*>(std::malloc(4));
  // 0x102 maps to 0, so nothing is recorded, and the name in the other slot is released as well.
  AuditSend(none.View(), nullptr, 0, 4, 0, 0, nullptr, unaudited, nullptr, false);
  // Only the first AuditSend produced a record.
  EXPECT_EQ(1u, gSeen.size());
}

// The SID of a local caller as an independent reader (impacket, under the
// system's python) decodes its bytes.
TEST(ClientIdentity, NobodyIsHostNobodyWithItsUnixSid) {
  std::string account, name;
  std::vector<uint8_t> sid;
  ASSERT_TRUE(IdentAccountOfUid(65534, &account, &sid));
  ASSERT_TRUE(platform::AccountNameOfUid(65534, &name));
  // The account is the domain name and the user name joined by a backslash.
  EXPECT_EQ(platform::DomainName() + "\\" + name, account);
  std::string hex;
  char byte[3];
  // The SID bytes are hex-encoded so that the command line can carry them.
  for (uint8_t b : sid) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  const std::string command =
      "/usr/bin/python3 -c \"from impacket.ldap.ldaptypes import LDAP_SID; "
      "print(LDAP_SID(data=bytes.fromhex('" + hex + "')).formatCanonical())\"";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(nullptr, p);
  char out[128] = {};
  const size_t n = std::fread(out, 1, sizeof out - 1, p);
  // pclose gives 0 only when the python process exited with status 0, so a failed import or decode
  // stops the test here.
  ASSERT_EQ(0, ::pclose(p));
  // The decoded SID is S-1-22-1 followed by the uid 65534.
  EXPECT_EQ("S-1-22-1-65534\n", std::string(out, n));
  // A uid NSS does not know has no account.
  EXPECT_FALSE(IdentAccountOfUid(4000000, &account, &sid));
}

}  // namespace
