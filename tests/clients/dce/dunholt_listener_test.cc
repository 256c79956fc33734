// The "dce" transport's indication listener (slots 1, 3, 4 and 31) against
// an impacket caller of the indication interface, with the endpoint mapper
// running: each procedure reaches its forwarder with records equal to what
// was sent (the records encoded again give the caller's stub, byte for
// byte), the forwarder's status is the answer, callers the program does
// not deal with get 523 and reach nothing, hostile stubs fault, and slot 4
// waits for a forwarder that runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/dce/indication_listener.h"
#include "clients/dce/registrations.h"
#include "clients/dce/subscription_addresses.h"
#include "clients/dmirpc/call_args.h"
#include "clients/dmirpc/interfaces.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/scratch_mapper.h"

namespace {

using dmirpc::DmiRpcArgs;
using platform::rpc::NdrValue;
using rpctest::Child;

constexpr uint32_t kAnswerBase = 0x4000;
constexpr int kOtherUid = 65534;
constexpr uint32_t kHeldCallSettleMs = 300;
const char kCaller[] = DMI_SOURCE_DIR "/tests/clients/dce/impacket_indication_caller.py";

// What the forwarders saw: one line per call.
struct Received {
  uint16_t opnum;
  uint32_t handle;
  std::string sender;
  std::string stub;  // the records encoded again, as hex
};

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> calls;
  bool hold = false;     // the next forwarder waits until it is cleared
  bool holding = false;  // a forwarder waits now
};
Recorder& recorder() {
  static Recorder r;
  return r;
}

std::string text(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return "(null)";
  return std::string(s->body, strnlen(s->body, s->size));
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

// The in parameters of `a` as the caller's stub would hold them.
std::string stubOf(uint16_t opnum, const DmiRpcArgs& a) {
  const dmirpc::DmiRpcProcedure& proc = dmirpc::IndicationProcedures()[opnum];
  platform::rpc::NdrArena arena;
  std::vector<NdrValue> wire(proc.params.size());
  if (dmirpc::EncodeIn(proc, a, &arena, wire) != platform::rpc::kRpcOk) return "(records do not encode)";
  std::vector<uint8_t> out;
  platform::rpc::NdrEncoder enc(&out);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if (enc.EncodeTop(*proc.params[i].type, wire[i]) != platform::rpc::kRpcOk) return "(records do not encode)";
  }
  return hex(out);
}

uint32_t record(uint16_t opnum, DmiRpcArgs& a) {
  Recorder& r = recorder();
  Received got{opnum, a.handle, a.sender != nullptr ? text(a.sender->address) : "(null)", stubOf(opnum, a)};
  std::unique_lock<std::mutex> lock(r.mu);
  r.calls.push_back(std::move(got));
  if (r.hold) {
    r.holding = true;
    r.cv.notify_all();
    r.cv.wait(lock, [&] { return !r.hold; });
    r.holding = false;
  }
  r.cv.notify_all();
  return kAnswerBase + opnum;
}

DmiRpcArgs base(DmiHandle h, DmiNodeAddress* sender) {
  DmiRpcArgs a;
  a.handle = h;
  a.sender = sender;
  return a;
}

uint32_t onEvent(DmiHandle h, DmiNodeAddress* s, DmiString* language, DmiId compId, DmiTimestamp* ts,
                 DmiMultiRowData* rows) {
  DmiRpcArgs a = base(h, s);
  a.language = language;
  a.compId = compId;
  a.timestamp = ts;
  a.rows = rows;
  return record(0, a);
}
uint32_t onComponentAdded(DmiHandle h, DmiNodeAddress* s, DmiComponentInfo* info) {
  DmiRpcArgs a = base(h, s);
  a.componentInfo = info;
  return record(1, a);
}
uint32_t onComponentDeleted(DmiHandle h, DmiNodeAddress* s, DmiId compId) {
  DmiRpcArgs a = base(h, s);
  a.compId = compId;
  return record(2, a);
}
uint32_t onLanguage(uint16_t opnum, DmiHandle h, DmiNodeAddress* s, DmiId compId, DmiString* language) {
  DmiRpcArgs a = base(h, s);
  a.compId = compId;
  a.language = language;
  return record(opnum, a);
}
uint32_t onLanguageAdded(DmiHandle h, DmiNodeAddress* s, DmiId c, DmiString* l) { return onLanguage(3, h, s, c, l); }
uint32_t onLanguageDeleted(DmiHandle h, DmiNodeAddress* s, DmiId c, DmiString* l) { return onLanguage(4, h, s, c, l); }
uint32_t onGroupAdded(DmiHandle h, DmiNodeAddress* s, DmiId compId, DmiGroupInfo* info) {
  DmiRpcArgs a = base(h, s);
  a.compId = compId;
  a.groupInfo = info;
  return record(5, a);
}
uint32_t onGroupDeleted(DmiHandle h, DmiNodeAddress* s, DmiId compId, DmiId groupId) {
  DmiRpcArgs a = base(h, s);
  a.compId = compId;
  a.groupId = groupId;
  return record(6, a);
}
uint32_t onNotice(DmiHandle h, DmiNodeAddress* s, DmiBoolean expired, DmiRowData* row) {
  DmiRpcArgs a = base(h, s);
  a.expired = expired;
  a.rowData = row;
  return record(7, a);
}

DmiIndicationCallbacks gForwarders = {onEvent,         onComponentAdded, onComponentDeleted, onLanguageAdded,
                                      onLanguageDeleted, onGroupAdded,   onGroupDeleted,     onNotice};

std::unique_ptr<Child> gMapper;

DmiString named(const char* s) { return DmiString{static_cast<uint32_t>(std::strlen(s) + 1), const_cast<char*>(s)}; }

// The listener's endpoint on `protseq`, from slot 31.
std::string endpointOn(const char* protseq) {
  DmiString name = named("dce");
  DmiString seq = named(protseq);
  DmiStringList* list = nullptr;
  if (dunholt::ListSubscriptionAddresses(&name, &seq, &list) != 0 || list->size == 0) return "";
  const std::string first = text(list->list[0]);
  (void)DmiFreeStringList(list, nullptr);
  const size_t open = first.find('[');
  return first.substr(open + 1, first.size() - open - 2);
}

std::string localTarget() { return "unix:" + platform::rpc::LocalRpcFolder() + "/" + endpointOn("ncalrpc"); }
std::string tcpTarget() { return "tcp:" + endpointOn("ncacn_ip_tcp"); }

// Every line the caller prints until it ends.
std::vector<std::string> runCaller(const std::vector<std::string>& args, int asUid = -1) {
  std::vector<std::string> argv = {"/usr/bin/python3", kCaller};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, asUid);
  std::vector<std::string> lines;
  for (std::string l = c.ReadLine(); !l.empty(); l = c.ReadLine()) lines.push_back(l);
  return lines;
}

// Equal stubs up to alignment padding, which impacket fills with 0xab,
// 0xbf or 0xdd and the encoder with zeros.
bool sameStub(const std::string& sentHex, const std::string& encodedHex) {
  if (sentHex.size() != encodedHex.size()) return false;
  for (size_t i = 0; i + 1 < sentHex.size(); i += 2) {
    const std::string a = sentHex.substr(i, 2), b = encodedHex.substr(i, 2);
    if (a != b && !(b == "00" && (a == "ab" || a == "bf" || a == "dd"))) return false;
  }
  return true;
}

size_t mapperEntries() {
  platform::rpc::RpcEpInquiry* inq = nullptr;
  if (platform::rpc::RpcMgmtEpEltInqBegin(nullptr, platform::rpc::kEpMatchByIf, &dmirpc::IndicationInterfaceId(),
                                          platform::rpc::kVersCompatible, nullptr, &inq) != platform::rpc::kRpcOk) {
    return SIZE_MAX;
  }
  size_t n = 0;
  while (platform::rpc::RpcMgmtEpEltInqNextA(inq, nullptr, nullptr, nullptr, nullptr) == platform::rpc::kRpcOk) ++n;
  (void)platform::rpc::RpcMgmtEpEltInqDone(&inq);
  return n;
}

class DunholtListener : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gMapper = rpctest::StartScratchMapper();
    ASSERT_NE(nullptr, gMapper);
  }
  static void TearDownTestSuite() { gMapper.reset(); }

  void SetUp() override {
    std::lock_guard<std::mutex> lock(recorder().mu);
    recorder().calls.clear();
  }
  void TearDown() override {
    DmiString name = named("dce");
    EXPECT_EQ(0u, dunholt::StopIndicationListening(&name));
  }

  // Slot 3 on the given sequences.
  uint32_t Listen(std::vector<const char*> protseqs) {
    std::vector<DmiString> strings;
    for (const char* p : protseqs) strings.push_back(named(p));
    std::vector<DmiString*> pointers;
    for (DmiString& s : strings) pointers.push_back(&s);
    DmiStringList list{static_cast<uint32_t>(pointers.size()), pointers.data()};
    DmiString name = named("dce");
    return dunholt::IndicationListen(&name, protseqs.empty() ? nullptr : &list, &gForwarders);
  }
  static std::vector<Received> Calls() {
    std::lock_guard<std::mutex> lock(recorder().mu);
    return recorder().calls;
  }
};

TEST_F(DunholtListener, EachProcedureReachesItsForwarderWithEqualRecords) {
  ASSERT_EQ(0u, Listen({"ncalrpc"}));
  const std::vector<std::string> lines = runCaller({localTarget(), "all"});
  ASSERT_EQ(16u, lines.size());
  const std::vector<Received> calls = Calls();
  ASSERT_EQ(8u, calls.size());
  for (uint16_t op = 0; op < 8; ++op) {
    SCOPED_TRACE(op);
    const std::string sent = "sent " + std::to_string(op) + " ";
    ASSERT_EQ(0u, lines[2 * op].rfind(sent, 0)) << lines[2 * op];
    EXPECT_TRUE(sameStub(lines[2 * op].substr(sent.size()), calls[op].stub))
        << lines[2 * op] << "\n" << calls[op].stub;
    EXPECT_EQ("answer " + std::to_string(op) + " " + std::to_string(kAnswerBase + op), lines[2 * op + 1]);
    EXPECT_EQ(op, calls[op].opnum);
    EXPECT_EQ(100u + op, calls[op].handle);
    EXPECT_EQ("10.1.2.3[4321]", calls[op].sender);
  }
}

TEST_F(DunholtListener, HostileStubsFaultAndReachNoForwarder) {
  ASSERT_EQ(0u, Listen({"ncalrpc"}));
  const std::vector<std::string> lines = runCaller({localTarget(), "hostile"});
  ASSERT_EQ(8u, lines.size());
  for (const std::string& l : lines) EXPECT_EQ(0u, l.rfind("fault ", 0)) << l;
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DunholtListener, CallersTheProgramDoesNotDealWithAreRefused) {
  ASSERT_EQ(0u, Listen({"ncalrpc", "ncacn_ip_tcp"}));
  // No registration: nobody over TCP is a server of this program.
  const std::vector<std::string> stranger = runCaller({tcpTarget(), "one", "2"});
  ASSERT_EQ(2u, stranger.size());
  EXPECT_EQ("answer 2 523", stranger[1]);
  if (::geteuid() == 0) {
    const std::vector<std::string> other = runCaller({localTarget(), "one", "2"}, kOtherUid);
    ASSERT_EQ(2u, other.size());
    EXPECT_EQ("answer 2 523", other[1]);
  } else {
    std::puts("not root: the other account's ncalrpc call is not made");
  }
  EXPECT_TRUE(Calls().empty());

  // A registration with a server at 127.0.0.1 admits its address.
  const uint32_t h = dunholt::AddRegistration(std::make_shared<dunholt::Registration>(
      dunholt::NodeTarget{platform::rpc::kProtseqTcp, "127.0.0.1", "", nullptr}, nullptr, 1));
  ASSERT_NE(0u, h);
  const std::vector<std::string> admitted = runCaller({tcpTarget(), "one", "2"});
  dunholt::RemoveRegistration(h);
  ASSERT_EQ(2u, admitted.size());
  EXPECT_EQ("answer 2 " + std::to_string(kAnswerBase + 2), admitted[1]);
  EXPECT_EQ(1u, Calls().size());
}

TEST_F(DunholtListener, StopDuringAForwarderReturnsAfterIt) {
  ASSERT_EQ(0u, Listen({"ncalrpc"}));
  Recorder& r = recorder();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.hold = true;
  }
  std::vector<std::string> lines;
  std::thread caller([&] { lines = runCaller({localTarget(), "one", "6"}); });
  {
    std::unique_lock<std::mutex> lock(r.mu);
    ASSERT_TRUE(r.cv.wait_for(lock, std::chrono::seconds(30), [&] { return r.holding; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    DmiString name = named("dce");
    EXPECT_EQ(0u, dunholt::StopIndicationListening(&name));
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(kHeldCallSettleMs));
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.hold = false;
    r.cv.notify_all();
  }
  stopper.join();
  caller.join();
  EXPECT_TRUE(stopped.load());
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("answer 6 " + std::to_string(kAnswerBase + 6), lines[1]);
  EXPECT_EQ(0u, mapperEntries());
}

TEST_F(DunholtListener, ListeningStartsOnceAndEndsWithItsMapperEntries) {
  EXPECT_EQ(dmirpc::RPCERR_NO_PROTSEQ, Listen({"ncadg_ip_udp"}));
  ASSERT_EQ(0u, Listen({}));
  EXPECT_EQ(1u, mapperEntries());  // ncalrpc only
  EXPECT_EQ(CLERR_ALREADY_LISTENING, Listen({"ncalrpc"}));
  EXPECT_EQ("", endpointOn("ncacn_ip_tcp"));
  DmiString name = named("dce");
  ASSERT_EQ(0u, dunholt::StopIndicationListening(&name));
  EXPECT_EQ(0u, mapperEntries());
  // Again, on both sequences.
  ASSERT_EQ(0u, Listen({"ncalrpc", "ncacn_ip_tcp"}));
  EXPECT_LE(2u, mapperEntries());
  const std::vector<std::string> lines = runCaller({localTarget(), "one", "2"});
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("answer 2 " + std::to_string(kAnswerBase + 2), lines[1]);
}

TEST_F(DunholtListener, SubscriptionAddresses) {
  DmiString name = named("dce");
  DmiString local = named("ncalrpc");
  DmiString tcp = named("ncacn_ip_tcp");
  DmiNodeAddress* node = nullptr;
  EXPECT_EQ(dmirpc::RPCERR_NO_PROTSEQ, dunholt::GetSubscriptionAddress(&name, &local, &node));
  EXPECT_EQ(nullptr, node);
  ASSERT_EQ(0u, Listen({"ncalrpc", "ncacn_ip_tcp"}));

  ASSERT_EQ(0u, dunholt::GetSubscriptionAddress(&name, &local, &node));
  EXPECT_EQ(platform::rpc::LocalHostName() + "[" + endpointOn("ncalrpc") + "]", text(node->address));
  EXPECT_EQ("DCE", text(node->rpc));
  EXPECT_EQ("ncalrpc", text(node->transport));
  (void)DmiFreeNodeAddress(node, nullptr);

  // Without a registration over TCP: an address of this machine.
  ASSERT_EQ(0u, dunholt::GetSubscriptionAddress(&name, &tcp, &node));
  const std::string address = text(node->address);
  EXPECT_NE(std::string::npos, address.find("[" + endpointOn("ncacn_ip_tcp") + "]")) << address;
  EXPECT_EQ("ncacn_ip_tcp", text(node->transport));
  (void)DmiFreeNodeAddress(node, nullptr);
  // With one to 127.0.0.1: the address the program reaches it from.
  const uint32_t h = dunholt::AddRegistration(std::make_shared<dunholt::Registration>(
      dunholt::NodeTarget{platform::rpc::kProtseqTcp, "127.0.0.1", "", nullptr}, nullptr, 1));
  ASSERT_EQ(0u, dunholt::GetSubscriptionAddress(&name, &tcp, &node));
  dunholt::RemoveRegistration(h);
  EXPECT_EQ("127.0.0.1[" + endpointOn("ncacn_ip_tcp") + "]", text(node->address));
  (void)DmiFreeNodeAddress(node, nullptr);

  DmiStringList* all = nullptr;
  ASSERT_EQ(0u, dunholt::ListSubscriptionAddresses(&name, nullptr, &all));
  bool sawLocal = false, sawLoopback = false;
  for (uint32_t i = 0; i < all->size; ++i) {
    const std::string t = text(all->list[i]);
    sawLocal |= t == "ncalrpc:" + platform::rpc::LocalHostName() + "[" + endpointOn("ncalrpc") + "]";
    sawLoopback |= t == "ncacn_ip_tcp:127.0.0.1[" + endpointOn("ncacn_ip_tcp") + "]";
  }
  (void)DmiFreeStringList(all, nullptr);
  EXPECT_TRUE(sawLocal);
  EXPECT_TRUE(sawLoopback);
  EXPECT_EQ(dmirpc::RPCERR_BAD_BINDING, dunholt::GetSubscriptionAddress(&name, &tcp, nullptr));
}

}  // namespace
