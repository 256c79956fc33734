// Indications over the "dce" transport end to end: Kestrin in process mode
// with the endpoint mapper, its remote server forwarding indications, and
// two subscribers. This test process registers through Dunholt over
// ncalrpc, listens on ncacn_ip_tcp and subscribes with slot 1's address; a
// `dmi2 --transport dce listen` child listens over ncalrpc with a failure
// threshold of 2. Rows are added through dce as root (`dmi2 --transport
// dce add-row`). Installs, uninstalls and an originated event reach both,
// in order, with the subscriber's ID as the handle and the remote server's
// TCP address as the sender; once the child is killed -9 its rows go after
// two failed sends while this process gets every indication meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"
#include "platform/os/thread.h"
#include "tests/platform/rpc/scratch_mapper.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using kestrin_test::dmi1;
using kestrin_test::dmi2;
using kestrin_test::KestrinProcess;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kIndicationWait = std::chrono::seconds(30);
constexpr uint32_t kPollMs = 100;
constexpr int32_t kOwnId = 41;
constexpr int32_t kChildId = 42;
constexpr int32_t kChildThreshold = 2;
const std::string kFixture = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
const char kNoDate[] = "**************.000000+000";

// What this process's forwarders saw, one line each.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::string> senders;
};
Seen& seen() {
  static Seen s;
  return s;
}

std::string text(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return "";
  return std::string(s->body, strnlen(s->body, s->size));
}

uint32_t note(DmiHandle h, DmiNodeAddress* sender, const std::string& what) {
  Seen& s = seen();
  std::lock_guard<std::mutex> lock(s.mu);
  s.lines.push_back(std::to_string(h) + " " + what);
  s.senders.push_back(sender != nullptr ? text(sender->address) + " " + text(sender->transport) : "");
  s.cv.notify_all();
  return 0;
}

uint32_t onEvent(DmiHandle h, DmiNodeAddress* s, DmiString*, DmiId compId, DmiTimestamp*, DmiMultiRowData* rows) {
  std::string what = "event " + std::to_string(compId);
  for (uint32_t i = 0; rows != nullptr && i < rows->size; ++i) {
    const DmiRowData& r = rows->list[i];
    what += " row " + std::to_string(r.compId) + "/" + std::to_string(r.groupId);
    for (uint32_t v = 0; r.values != nullptr && v < r.values->size; ++v) {
      const DmiAttributeData& d = r.values->list[v];
      if (d.data.type == kDmiTypeInteger) {
        what += " " + std::to_string(d.id) + "=" + std::to_string(d.data.value.integer);
      }
    }
  }
  return note(h, s, what);
}
uint32_t onAdded(DmiHandle h, DmiNodeAddress* s, DmiComponentInfo* info) {
  return note(h, s, "added " + std::to_string(info->id));
}
uint32_t onDeleted(DmiHandle h, DmiNodeAddress* s, DmiId compId) {
  return note(h, s, "deleted " + std::to_string(compId));
}
DmiIndicationCallbacks gForwarders = {onEvent, onAdded, onDeleted, nullptr, nullptr, nullptr, nullptr, nullptr};

// Waits until `n` lines came; all of them.
std::vector<std::string> waitForLines(size_t n) {
  Seen& s = seen();
  std::unique_lock<std::mutex> lock(s.mu);
  (void)s.cv.wait_for(lock, kIndicationWait, [&] { return s.lines.size() >= n; });
  return s.lines;
}

DmiString named(const char* t) { return DmiString{static_cast<uint32_t>(std::strlen(t) + 1), const_cast<char*>(t)}; }

struct Dunholt {
  platform::Module module;
  MipEntryTable table{};
  bool Load() {
    module = platform::Module::LoadSystemLibrary("Dunholt.DLL");
    auto info = module.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
    uint16_t major = 2, minor = 2;
    return info != nullptr && info("dce", &major, &minor, &table) == 0;
  }
  template <typename Fn>
  Fn Slot(uint32_t s) const {
    return reinterpret_cast<Fn>(table.slot[s]);
  }
};

// The subscription row and its one filter row (every event passes).
void subscribe(const std::string& address, const std::string& protseq, int32_t id, int32_t threshold) {
  const std::string keys = "--key 1=string:DCE --key 2=string:" + protseq + " --key '3=string:" + address +
                           "' --key 4=integer:" + std::to_string(id);
  kestrin_test::RunResult r =
      dmi2("--transport dce add-row 1 8 " + keys + " --value '5=date:" + kNoDate + "' --value '6=date:" + kNoDate +
           "' --value 7=integer:" + std::to_string(threshold));
  ASSERT_EQ(0, r.exit) << r.out;
  r = dmi2("--transport dce add-row 1 9 " + keys + " --key 5=integer:0 --key '6=string:||' --value 7=integer:0");
  ASSERT_EQ(0, r.exit) << r.out;
}

bool subscribed(const std::string& address) {
  const kestrin_test::RunResult r = dmi2("--transport dce rows 1 8");
  return r.exit == 0 && r.out.find(address) != std::string::npos;
}

class DunholtIndicationsKestrin : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)UseScratchDmiPath();
    mapper_ = rpctest::StartScratchMapper().release();
    ASSERT_NE(nullptr, mapper_);
    kestrin_ = new KestrinProcess;
    ASSERT_TRUE(kestrin_->Start());
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (dmi2("--transport dce version").exit != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no remote server in Kestrin";
      platform::SleepMs(kPollMs);
    }
  }
  static void TearDownTestSuite() {
    if (kestrin_ != nullptr) {
      EXPECT_EQ(0, kestrin_->Stop());
    }
    delete kestrin_;
    delete mapper_;
  }
  static KestrinProcess* kestrin_;
  static rpctest::Child* mapper_;
};
KestrinProcess* DunholtIndicationsKestrin::kestrin_ = nullptr;
rpctest::Child* DunholtIndicationsKestrin::mapper_ = nullptr;

TEST_F(DunholtIndicationsKestrin, InstallsUninstallsAndEventsReachDceListeners) {
  Dunholt dce;
  ASSERT_TRUE(dce.Load());
  DmiHandle th = 0;
  ASSERT_EQ(0u, dce.Slot<MipRemoteRegisterFn>(kMipRemoteRegister)(&th, nullptr));
  DmiString name = named("dce");
  DmiString tcp = named("ncacn_ip_tcp");
  DmiString* seqs[] = {&tcp};
  DmiStringList on{1, seqs};
  ASSERT_EQ(0u, dce.Slot<MipIndicationListenFn>(kMipIndicationListen)(&name, &on, &gForwarders));
  DmiNodeAddress* own = nullptr;
  ASSERT_EQ(0u, reinterpret_cast<uint32_t (*)(DmiString*, DmiString*, DmiNodeAddress**)>(
                    dce.table.slot[kMipGetSubscriptionAddress])(&name, &tcp, &own));
  const std::string ownAddress = text(own->address);
  (void)DmiFreeNodeAddress(own, nullptr);
  subscribe(ownAddress, "ncacn_ip_tcp", kOwnId, 0);

  {
    // dmi2 listens over TCP too, registered over ncalrpc on this machine.
    rpctest::Child tcpListener(
        {rpctest::BinPath("dmi2"), "--transport", "dce", "--protocol", "ncacn_ip_tcp", "listen"});
    const std::string line = tcpListener.ReadLine();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(listening [0-9.]+\[[0-9]+\])"))) << line;
  }
  rpctest::Child child({rpctest::BinPath("dmi2"), "--transport", "dce", "listen"});
  const std::string ready = child.ReadLine();
  ASSERT_EQ(0u, ready.rfind("listening ", 0)) << ready;
  const std::string childAddress = ready.substr(std::strlen("listening "));
  subscribe(childAddress, "ncalrpc", kChildId, kChildThreshold);

  kestrin_test::RunResult r = dmi1("install --text " + kFixture);
  ASSERT_EQ(0, r.exit) << r.out;
  uint32_t comp = 0;
  ASSERT_EQ(1, std::sscanf(r.out.c_str(), "component %u", &comp)) << r.out;
  r = dmi2("event " + std::to_string(comp) + " 2 --class 'Acme|Values|001' --value 1=integer:77 --value 2=integer:1");
  ASSERT_EQ(0, r.exit) << r.out;
  r = dmi1("uninstall " + std::to_string(comp));
  ASSERT_EQ(0, r.exit) << r.out;

  const std::string c = std::to_string(comp);
  const std::vector<std::string> expected = {std::to_string(kOwnId) + " added " + c,
                                             std::to_string(kOwnId) + " event " + c + " row " + c + "/2 1=77 2=1",
                                             std::to_string(kOwnId) + " deleted " + c};
  EXPECT_EQ(expected, waitForLines(expected.size()));
  {
    std::lock_guard<std::mutex> lock(seen().mu);
    const std::regex tcpAddress(R"([0-9.]+\[[0-9]+\] ncacn_ip_tcp)");
    for (const std::string& s : seen().senders) EXPECT_TRUE(std::regex_match(s, tcpAddress)) << s;
  }
  // The child's indication lines, without the rows it prints under them.
  std::vector<std::string> childLines;
  while (childLines.size() < 3) {
    const std::string l = child.ReadLine();
    if (l.empty()) break;
    if (l.rfind("  ", 0) != 0) childLines.push_back(l);
  }
  ASSERT_EQ(3u, childLines.size());
  EXPECT_EQ(0u, childLines[0].rfind("indication component-added component " + c, 0)) << childLines[0];
  EXPECT_EQ(0u, childLines[1].rfind("indication event component " + c, 0)) << childLines[1];
  EXPECT_EQ(0u, childLines[2].rfind("indication component-deleted component " + c, 0)) << childLines[2];

  // The child goes; after its threshold its rows go, and this process gets
  // every indication meanwhile.
  ::kill(child.pid(), SIGKILL);
  size_t sent = expected.size();
  const auto deadline = std::chrono::steady_clock::now() + kIndicationWait;
  ASSERT_TRUE(subscribed(childAddress));
  int round = 0;
  for (; subscribed(childAddress); ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dead listener's row stays";
    r = dmi1("install --text " + kFixture);
    ASSERT_EQ(0, r.exit) << r.out;
    ASSERT_EQ(1, std::sscanf(r.out.c_str(), "component %u", &comp)) << r.out;
    ASSERT_EQ(0, dmi1("uninstall " + std::to_string(comp)).exit);
    sent += 2;
    ASSERT_EQ(sent, waitForLines(sent).size()) << "round " << round;
  }
  EXPECT_LE(1, round);  // two failed sends at the least
  EXPECT_TRUE(subscribed(ownAddress));

  EXPECT_EQ(0u, dce.Slot<MipStopIndicationListeningFn>(kMipStopIndicationListening)(&name));
  EXPECT_EQ(0u, dce.Slot<MipUnregisterFn>(kMipUnregister)(th));
}

}  // namespace
