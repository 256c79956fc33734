// The remote server's start-up and shutdown of indication forwarding:
// "Ruddock.dll" loaded as the service layer loads it, in front of the
// recording provider, whose forwarder (recording_forwarder.h) records
// ordinals 500 to 503 and fails the call a test scripts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients/dmirpc/interfaces.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/child_process.h"
#include "tests/platform/rpc/test_interface.h"
#include "tests/remote/rpcserver/mapper_daemon.h"
#include "tests/remote/rpcserver/recording_forwarder.h"
#include "tests/remote/rpcserver/recording_provider.h"

namespace {

using namespace platform::rpc;
using rtp::ForwarderCall;

using StartFn = int (*)();
using StopFn = void (*)();
using SetCapFn = void (*)(uint32_t);

// Suite-wide state shared by every test: the mapper daemon child, the loaded library, and its
// start (ordinal 200), stop (ordinal 201) and sender wait cap entry points, all set up in
// SetUpTestSuite.
std::unique_ptr<rpctest::Child> g_mapper;
platform::Module g_ruddock;
StartFn g_start = nullptr;
StopFn g_stop = nullptr;
SetCapFn g_setCap = nullptr;

// The protocol sequences the mapper lists for the management interface.
std::vector<std::string> MapperEntries() {
  std::vector<std::string> seen;
  RpcEpInquiry* inq = nullptr;
  // Lists every mapper entry for the management interface id at any version. When the inquiry
  // cannot even begin, the result is the single entry "no mapper", so a test expecting an empty
  // list fails instead of passing when the mapper is unreachable.
  if (RpcMgmtEpEltInqBegin(nullptr, kEpMatchByIf, &dmirpc::MgmtInterfaceId(), kVersAll, nullptr, &inq) !=
      kRpcOk) {
    return {"no mapper"};
  }
  RpcBinding* b = nullptr;
  while (RpcMgmtEpEltInqNextA(inq, nullptr, &b, nullptr, nullptr) == kRpcOk) {
    seen.push_back(b->protseq + ":" + b->netaddr + "[" + b->endpoint + "]");
    (void)RpcBindingFree(&b);
  }
  (void)RpcMgmtEpEltInqDone(&inq);
  return seen;
}

class Forwarding : public ::testing::Test {
 protected:
  // The mapper starts first, since a started server has entries in it and the tests query it. All
  // three entry points must resolve, because SetUp and TearDown call them without checking.
  static void SetUpTestSuite() {
    g_mapper = rpctest::StartMapperDaemon();
    ASSERT_NE(nullptr, g_mapper);
    // One TCP address, so the sender argument is known.
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kRpcSettingsKey, kRpcListenAddressValue,
                                         "127.0.0.1"));
    g_ruddock = platform::Module::Load(RUDDOCK_LIBRARY_PATH);
    ASSERT_TRUE(g_ruddock.loaded()) << platform::Module::LastLoadError();
    g_start = g_ruddock.OrdinalAs<StartFn>(200);
    g_stop = g_ruddock.OrdinalAs<StopFn>(201);
    g_setCap = g_ruddock.SymbolAs<SetCapFn>("RuddockTestSetSenderWaitCapMs");
    ASSERT_TRUE(g_start && g_stop && g_setCap);
  }
  static void TearDownTestSuite() {
    // Stop is guarded because a failed SetUpTestSuite can leave it unresolved. The mapper child
    // goes last, after the stop has taken the server's entries out of it.
    if (g_stop != nullptr) g_stop();
    g_mapper.reset();
  }
  void SetUp() override {
    // Stopping first and clearing second leaves each test with a stopped server and an empty
    // record; any calls the stop records are thrown away by the reset.
    g_stop();
    rtp::ResetForwarder();
  }
  void TearDown() override {
    g_stop();
    // Cap 0 undoes the cap the shutdown test sets, so later tests do not inherit it.
    g_setCap(0);
  }
};

// Expected records as {ordinal, rpc name, transport}. Start registers under "DCE RPC" and "DCE",
// both with transport "DCE"; the 503 that unregisters them carries only the name.
const ForwarderCall k500 = {500, "", ""};
const ForwarderCall k502Long = {502, "DCE RPC", "DCE"};
const ForwarderCall k502 = {502, "DCE", "DCE"};
const ForwarderCall k503Long = {503, "DCE RPC", ""};
const ForwarderCall k503 = {503, "DCE", ""};
const ForwarderCall k501 = {501, "", ""};

TEST_F(Forwarding, StartRegistersTheSendersTwiceAndStopUndoesIt) {
  // A successful start returns 1 and records 500, then 502 for "DCE RPC", then 502 for "DCE".
  ASSERT_EQ(1, g_start());
  EXPECT_EQ((std::vector<ForwarderCall>{k500, k502Long, k502}), rtp::ForwarderCalls());
  DmiIndicationCallbacks a{}, b{};
  ASSERT_TRUE(rtp::SendersOf("DCE RPC", &a));
  ASSERT_TRUE(rtp::SendersOf("DCE", &b));
  // Both names were given byte-for-byte the same sender table.
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
  EXPECT_NE(nullptr, a.subscriptionNotice);
  EXPECT_FALSE(MapperEntries().empty());
  // Clearing here keeps only the stop's calls: 503 for "DCE", then for "DCE RPC" (the reverse of
  // registration order), then 501.
  rtp::ResetForwarder();
  g_stop();
  EXPECT_EQ((std::vector<ForwarderCall>{k503, k503Long, k501}), rtp::ForwarderCalls());
  EXPECT_TRUE(MapperEntries().empty());
}

TEST_F(Forwarding, AFailedStepIsUndoneAndTheServerStopped) {
  // Each case fails one scripted call with 0x506 and lists what start records before it returns 0;
  // the failing call is recorded too. Only completed steps are undone. When the second 502 fails,
  // the first registration is withdrawn by 503 for "DCE RPC" and 501 follows. When the first 502
  // fails, nothing is registered, so only 501 follows. A failing 500 is followed by nothing.
  struct Case {
    const char* name;
    uint32_t ordinal, nth;
    std::vector<ForwarderCall> calls;
  } const cases[] = {
      {"500 fails", 500, 1, {k500}},
      {"the first 502 fails", 502, 1, {k500, k502Long, k501}},
      {"the second 502 fails", 502, 2, {k500, k502Long, k502, k503Long, k501}},
  };
  for (const Case& c : cases) {
    // No stop is needed between cases because a failed start leaves the server stopped; the reset
    // drops the previous case's records and script.
    rtp::ResetForwarder();
    rtp::FailForwarderCall(c.ordinal, c.nth, 0x506);
    EXPECT_EQ(0, g_start()) << c.name;
    EXPECT_EQ(c.calls, rtp::ForwarderCalls()) << c.name;
    EXPECT_TRUE(MapperEntries().empty()) << c.name;
    EXPECT_FALSE(rtp::SendersOf("DCE RPC", nullptr) || rtp::SendersOf("DCE", nullptr)) << c.name;
    // Clears the script so the final start can succeed.
    rtp::FailForwarderCall(0, 0, 0);
  }
  EXPECT_EQ(1, g_start());  // and it starts again
}

// Written by the sender thread and polled by the test thread, hence atomic; 0 means not reached
// yet.
struct SendTimes {
  std::atomic<int64_t> started{0}, ended{0};
};

// Uses the steady clock, so the ordering checks do not move with wall clock changes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST_F(Forwarding, AShutdownReturnsAfterTheSendInProgress) {
  // A subscriber that takes the connection and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a port; getsockname then reads the chosen port back into the
  // address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), n));
  ASSERT_EQ(0, ::listen(fd, 4));
  ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n));
  // The subscriber address in node form, host[endpoint].
  const std::string address = "127.0.0.1[" + std::to_string(ntohs(a.sin_port)) + "]";
  constexpr uint32_t kCapMs = 400;
  // The cap limits each wait on the silent subscriber, keeping the send and therefore the test
  // short.
  g_setCap(kCapMs);
  ASSERT_EQ(1, g_start());
  SendTimes times;
  // Handed over through void* because the send callback is a captureless lambda converted to a
  // plain function pointer. The address and times outlive it because the thread is joined before
  // they go out of scope.
  struct Arg {
    const std::string* address;
    SendTimes* times;
  } arg{&address, &times};
  uint32_t status = 0;
  // RunSend counts this send under "DCE", so the stop's 503 for "DCE" waits until the send ends.
  std::thread sender([&] {
    ASSERT_TRUE(rtp::RunSend(
        "DCE",
        [](const DmiIndicationCallbacks& s, void* p) {
          auto* a = static_cast<Arg*>(p);
          DmiNodeAddress* node =
              DmiNewNodeAddress(a->address->c_str(), "DCE", "ncacn_ip_tcp", DmiGetSysMemDsc(nullptr), nullptr);
          // Stamped just before the call, so the main thread stops only once the send is under
          // way.
          a->times->started = NowMs();
          uint32_t st = s.componentDeleted(3, node, 9);
          a->times->ended = NowMs();
          (void)DmiFreeNodeAddress(node, DmiGetSysMemDsc(nullptr));
          return st;
        },
        &arg, &status));
  });
  while (times.started == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stop must block until the send returns. ended is set before stopped is stamped only if the
  // stop waited, which is what the checks below assert.
  g_stop();
  const int64_t stopped = NowMs();
  sender.join();
  ::close(fd);
  EXPECT_NE(0, times.ended.load());
  EXPECT_LE(times.ended.load(), stopped);
  // A send to the silent subscriber fails with status 0x503.
  EXPECT_EQ(0x503u, status);
}

// ---- the eight senders to an impacket subscriber

std::string Hex(const void* p, size_t n) {
  // Two lowercase digits per byte, high nibble first: the bytes 0x01 0x02 give "0102", the form
  // the subscriber prints octet strings in.
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<const uint8_t*>(p)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Records the test owns, as the forwarder would hand them over.
class Records {
 public:
  // Text is stored with its terminating NUL and size counts it, so "DCE" gets size 4. A deque
  // keeps earlier strings in place as later ones are appended, so every body pointer handed out
  // stays valid for the life of the Records object.
  DmiString* Str(const std::string& text) {
    strings_.push_back(text + '\0');
    auto s = std::make_unique<DmiString>();
    s->size = static_cast<uint32_t>(strings_.back().size());
    s->body = strings_.back().data();
    owned_.push_back(std::move(s));
    return owned_.back().get();
  }
  // The hex includes the NUL too, matching what Str stores; HexOf("DCE") is eight digits ending in
  // 00.
  static std::string HexOf(const std::string& text) { return Hex(text.c_str(), text.size() + 1); }

 private:
  std::deque<std::string> strings_;
  // Owns the DmiString headers, so nodes and records built from them must not outlive this object.
  std::vector<std::unique_ptr<DmiString>> owned_;
};

// Copied into the timestamp and expected in the subscriber's output as these same characters.
const char kDate[] = "20261216031500.123456+060   ";

TEST_F(Forwarding, EachSenderReachesAnImpacketSubscriber) {
  ASSERT_EQ(1, g_start());
  DmiIndicationCallbacks senders{};
  ASSERT_TRUE(rtp::SendersOf("DCE", &senders));
  // The script prints "ready <port>" once it listens, then one line per indication it receives, so
  // each ReadLine below matches the call just made.
  rpctest::Child subscriber({"/usr/bin/python3", DMI_SOURCE_DIR "/tests/remote/rpcserver/impacket_subscriber.py"});
  const std::string ready = subscriber.ReadLine();
  ASSERT_EQ(0u, ready.rfind("ready ", 0)) << ready;
  Records r;
  // substr(6) drops "ready ", leaving the port for host[port].
  DmiNodeAddress node = {r.Str("127.0.0.1[" + ready.substr(6) + "]"), r.Str("DCE"), r.Str("ncacn_ip_tcp")};
  std::string ownTcp;
  for (const std::string& e : MapperEntries()) {
    if (e.rfind("ncacn_ip_tcp:", 0) == 0) ownTcp = e.substr(13);
  }
  ASSERT_EQ(0u, ownTcp.rfind("127.0.0.1[", 0)) << ownTcp;
  // The subscriber prints a node address as {address,rpc,transport}, each field in hex with its
  // NUL.
  const std::string sender =
      "{" + Records::HexOf(ownTcp) + "," + Records::HexOf("DCE") + "," + Records::HexOf("ncacn_ip_tcp") + "}";

  // Two rows holding every value type between them.
  DmiTimestamp date;
  std::memcpy(&date, kDate, sizeof date);
  DmiOctetString octets = {2, const_cast<char*>("\x01\x02")};
  DmiAttributeData keys[] = {{1, {kDmiTypeCounter, {.counter = 7}}}};
  DmiAttributeData values1[] = {
      {1, {kDmiTypeCounter, {.counter = 7}}},
      {2, {kDmiTypeCounter64, {.counter64 = uint64_t{1} << 40}}},
      {3, {kDmiTypeGauge, {.gauge = 9}}},
      {5, {kDmiTypeInteger, {.integer = -4}}},
      {6, {kDmiTypeInteger64, {.integer64 = -5000000000}}},
      {7, {kDmiTypeOctetString, {.octetstring = &octets}}},
      {8, {kDmiTypeDisplayString, {.str = r.Str("hello")}}},
      {11, {kDmiTypeDate, {.date = &date}}},
  };
  DmiAttributeValues keyList = {1, keys};
  DmiAttributeValues valueList1 = {8, values1};
  DmiAttributeData values2[] = {{1, {kDmiTypeDisplayString, {.str = r.Str("x")}}}};
  DmiAttributeValues valueList2 = {1, values2};
  // The second row has no name string and no keys, exercising the null cases.
  DmiRowData rows[] = {{1, 2, r.Str("DMTF|Values|1"), &keyList, &valueList1}, {1, 3, nullptr, nullptr, &valueList2}};
  DmiMultiRowData multi = {2, rows};
  // Each value prints as id=type:value. The counter64 1<<40 prints as 1099511627776, octets print
  // as hex, strings as hex with their NUL, and the timestamp as its characters. Null pointers
  // print as null, as in row2, whose display string under id 1 prints as 1=8.
  const std::string row1 = "{1,2," + Records::HexOf("DMTF|Values|1") + ",[1=1:7],[1=1:7;2=2:1099511627776;3=3:9;" +
                           "5=5:-4;6=6:-5000000000;7=7:0102;8=8:" + Records::HexOf("hello") + ";11=11:" + kDate + "]}";
  const std::string row2 = "{1,3,null,null,[1=8:" + Records::HexOf("x") + "]}";

  DmiComponentInfo component = {1, r.Str("Widget"), nullptr, r.Str("A widget"), 1};
  uint32_t groupKeys[] = {1, 2};
  DmiAttributeIds groupKeyList = {2, groupKeys};
  DmiGroupInfo group = {2, r.Str("Values"), nullptr, r.Str("DMTF|Values|1"), nullptr, &groupKeyList};
  DmiString* language = r.Str("en|US|iso8859-1");
  const std::string lang = Records::HexOf("en|US|iso8859-1");

  // Handle 5 throughout. Every sender returns 0 on delivery, and the lines must arrive in call
  // order.
  EXPECT_EQ(0u, senders.deliverEvent(5, &node, language, 1, &date, &multi));
  EXPECT_EQ("DmiDeliverEvent 5 " + sender + " " + lang + " 1 " + kDate + " [" + row1 + ";" + row2 + "]",
            subscriber.ReadLine());
  EXPECT_EQ(0u, senders.componentAdded(5, &node, &component));
  EXPECT_EQ("DmiComponentAdded 5 " + sender + " {1," + Records::HexOf("Widget") + ",null," +
                Records::HexOf("A widget") + ",1}",
            subscriber.ReadLine());
  EXPECT_EQ(0u, senders.componentDeleted(5, &node, 4));
  EXPECT_EQ("DmiComponentDeleted 5 " + sender + " 4", subscriber.ReadLine());
  EXPECT_EQ(0u, senders.languageAdded(5, &node, 4, language));
  EXPECT_EQ("DmiLanguageAdded 5 " + sender + " 4 " + lang, subscriber.ReadLine());
  EXPECT_EQ(0u, senders.languageDeleted(5, &node, 4, language));
  EXPECT_EQ("DmiLanguageDeleted 5 " + sender + " 4 " + lang, subscriber.ReadLine());
  EXPECT_EQ(0u, senders.groupAdded(5, &node, 4, &group));
  EXPECT_EQ("DmiGroupAdded 5 " + sender + " 4 {2," + Records::HexOf("Values") + ",null," +
                Records::HexOf("DMTF|Values|1") + ",null,[1;2]}",
            subscriber.ReadLine());
  EXPECT_EQ(0u, senders.groupDeleted(5, &node, 4, 2));
  EXPECT_EQ("DmiGroupDeleted 5 " + sender + " 4 2", subscriber.ReadLine());
  // subscriptionNotice carries one row, printed the same way as a row of deliverEvent.
  EXPECT_EQ(0u, senders.subscriptionNotice(5, &node, 1, &rows[0]));
  EXPECT_EQ("DmiSubscriptionNotice 5 " + sender + " 1 " + row1, subscriber.ReadLine());
}

}  // namespace
