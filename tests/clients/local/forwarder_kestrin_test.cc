// The indication forwarder (500 to 503) against Kestrin in process mode:
// recording senders under "DCE RPC" and "DCE", as the remote server gives
// them, subscriptions and filters added as an administrator through
// DmiAddRow, and the installs, uninstalls and originated events each
// subscription gets; a subscriber that blocks, one that keeps failing,
// expiry dates, the start and stop rules, a non-administrator refused,
// and a restart of the service layer.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/local/forwarder.h"
#include "clients/local/known_group_rows.h"
#include "clients/local/listener.h"
#include "clients/local/management.h"
#include "clients/local/originate.h"
#include "clients/local/subscriptions.h"
#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/registry.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/servicelayer/host/kestrin_clients.h"
#include "tools/dmi2/dmi2_values.h"

namespace {

using namespace lunmark;

// The MIF that both SetUpTestSuite and the install and uninstall steps of several tests install;
// each install prints "component N", and N is parsed from that output.
const std::string kFixture = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
// A member of the users' group who is no administrator.
constexpr uid_t kMemberUid = 54321;
// The group is looked up by name in SetUpTestSuite, and its gid is kept for the as_account runs;
// the same name is written to the registry as DmiUsersGroup.
constexpr const char kUsersGroup[] = "daemon";
// How long a send is waited for, and how long nothing more is.
constexpr auto kSendWait = std::chrono::seconds(20);
// How long a test waits, after its expected sends have come, before it checks that no further send
// arrived.
constexpr auto kQuiet = std::chrono::milliseconds(500);
// The block of the isolation case, and the shorter one of the stop cases.
constexpr auto kLongBlock = std::chrono::seconds(10);
// In StopsWaitForTheSendersInFlight, the first send is held for this long, so the stop call must
// block for about one second if it waits for the sender.
constexpr auto kShortBlock = std::chrono::milliseconds(1000);
// The expiry period used by the expiry test; TearDown sets kLunmarkExpiryCheckMs back, so later
// tests keep the normal period.
constexpr uint32_t kShortExpiryCheckMs = 100;
constexpr DmiId kEventGroup = 2;
// Indexed by the template argument of the senders: table 0 is "DCE RPC" (gDceRpc) and table 1 is
// "DCE" (gDce). Sent::table records which set of senders ran.
const char* const kRpcNames[] = {"DCE RPC", "DCE"};

// exit stays -1 when popen fails or the child did not exit normally. out holds stdout and stderr
// together, because run appends 2>&1.
struct RunResult {
  int exit = -1;
  std::string out;
};
// Runs `command` from the test binaries' directory through the shell and reads all of its output
// until EOF before pclose, so a chatty tool never blocks on a full pipe.
RunResult run(const std::string& command) {
  RunResult r;
  FILE* p = ::popen((TestBinDir() + "/" + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// One send a recording sender saw.
struct Sent {
  // Sent has a defaulted operator== and compares field by field. kinds() turns a list of sends
  // into "kind marker" strings, so tests compare sends as text.
  std::string table;  // the rpc name its senders were given under
  std::string kind;
  DmiHandle id = 0;
  std::string address, rpc, transport;
  uint32_t compId = 0;
  // Stays 0 for component-added and component-deleted sends, so kinds() prints those as
  // "component-added 0".
  uint32_t marker = 0;  // an event's attribute 1, a notice's expired flag
  bool operator==(const Sent&) const = default;
};
// A process-wide singleton, because the senders are plain function pointers with no context
// argument; each of them reaches the shared record through Get(). All members are guarded by mu_,
// and cv_ wakes WaitFor on each new send.
class Recorder {
 public:
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  // Clears the sends, the set results and any hook. SetUp and TearDown call it, so a hook whose
  // lambda captured a finished test's locals never runs again.
  void Reset() {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
    results_.clear();
    hook_ = nullptr;
  }
  // Sends to subscriber `id` return `status`.
  void SetResult(DmiHandle id, uint32_t status) {
    std::lock_guard<std::mutex> g(mu_);
    // The last status set for an id wins. Record returns 0 for ids with no status set.
    results_[id] = status;
  }
  // Runs before each send is recorded, without the lock.
  void SetHook(std::function<void(const Sent&)> hook) {
    std::lock_guard<std::mutex> g(mu_);
    hook_ = std::move(hook);
  }
  // The hook is copied under the lock and then called without it. A hook that blocks
  // (FirstSendGate, or a sleep) holds up only its own forwarder thread, while WaitFor and To on
  // the test thread keep working. A send counts as seen only after its hook returns.
  uint32_t Record(Sent s) {
    std::function<void(const Sent&)> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      hook = hook_;
    }
    // A send that a hook is still holding is not yet in sent_, so To(id) stays empty for it.
    // ABlockedSubscriberDelaysNoOther relies on this.
    if (hook) hook(s);
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(s);
    cv_.notify_all();
    auto it = results_.find(s.id);
    // This value is returned to the forwarder as the sender's status, which is how
    // AFailingSubscriberEndsAtItsThreshold makes subscriber 7 fail.
    return it == results_.end() ? 0 : it->second;
  }
  // The sends to `id`, once `n` came (or the wait ended).
  std::vector<Sent> WaitFor(DmiHandle id, size_t n) {
    // Returns whatever has arrived when the predicate holds or kSendWait runs out, whichever comes
    // first; callers assert the size. The predicate is evaluated again on each notify_all from
    // Record.
    std::unique_lock<std::mutex> g(mu_);
    (void)cv_.wait_for(g, kSendWait, [&] { return CountLocked(id) >= n; });
    return ToLocked(id);
  }
  std::vector<Sent> To(DmiHandle id) {
    std::lock_guard<std::mutex> g(mu_);
    return ToLocked(id);
  }
  std::vector<Sent> All() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }

 private:
  // Both helpers expect mu_ to be held already. ToLocked keeps the order in which sends were
  // recorded, so order checks work on its result.
  size_t CountLocked(DmiHandle id) { return ToLocked(id).size(); }
  std::vector<Sent> ToLocked(DmiHandle id) {
    std::vector<Sent> out;
    for (const Sent& s : sent_)
      if (s.id == id) out.push_back(s);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::map<DmiHandle, uint32_t> results_;
  std::function<void(const Sent&)> hook_;
};

// Converts the address, rpc and transport strings of the node address into std::string. `table` is
// an index into kRpcNames.
Sent sent(int table, const char* kind, DmiHandle h, const DmiNodeAddress* n) {
  Sent s;
  s.table = kRpcNames[table];
  s.kind = kind;
  s.id = h;
  s.address = dmi2_values::text(n->address);
  s.rpc = dmi2_values::text(n->rpc);
  s.transport = dmi2_values::text(n->transport);
  return s;
}
// Takes the event's first row, with no size check. marker becomes the integer value of attribute 1
// when that attribute is present, and stays 0 otherwise.
template <int T>
uint32_t onEvent(DmiHandle h, DmiNodeAddress* n, DmiString*, DmiId compId, DmiTimestamp*,
                 DmiMultiRowData* rows) {
  Sent s = sent(T, "event", h, n);
  s.compId = compId;
  const DmiAttributeValues* v = rows->list[0].values;
  for (uint32_t i = 0; v != nullptr && i < v->size; ++i)
    if (v->list[i].id == 1) s.marker = static_cast<uint32_t>(v->list[i].data.value.integer);
  return Recorder::Get().Record(s);
}
template <int T>
uint32_t onComponentAdded(DmiHandle h, DmiNodeAddress* n, DmiComponentInfo* info) {
  Sent s = sent(T, "component-added", h, n);
  s.compId = info->id;
  return Recorder::Get().Record(s);
}
template <int T>
uint32_t onComponentDeleted(DmiHandle h, DmiNodeAddress* n, DmiId compId) {
  Sent s = sent(T, "component-deleted", h, n);
  s.compId = compId;
  return Recorder::Get().Record(s);
}
template <int T>
uint32_t onNotice(DmiHandle h, DmiNodeAddress* n, DmiBoolean expired, DmiRowData* row) {
  Sent s = sent(T, "subscription-notice", h, n);
  // A notice without a row records compId 0. marker keeps the expired flag: 0 for a warning
  // notice, 1 for an expiration notice.
  s.compId = row != nullptr ? row->compId : 0;
  s.marker = expired;
  return Recorder::Get().Record(s);
}
// Fills only the event, component-added, component-deleted and notice slots; the other four are
// null. Sends are told apart only by the kind string that each callback records.
template <int T>
DmiIndicationCallbacks senders() {
  return DmiIndicationCallbacks{onEvent<T>, onComponentAdded<T>, onComponentDeleted<T>, nullptr,
                                nullptr,    nullptr,             nullptr,               onNotice<T>};
}
// Kept at namespace scope for the whole run, so the pointers given to StartForwardingIndication
// refer to the same objects for as long as the test runs.
DmiIndicationCallbacks gDceRpc = senders<0>();
DmiIndicationCallbacks gDce = senders<1>();

// Holds the first send to subscriber `id` until Release() or `bound`.
class FirstSendGate {
 public:
  // The state lives in a shared_ptr that the hook captures. The hook stays in the Recorder until
  // the next Reset, and the state it uses stays alive even after the gate is destroyed.
  FirstSendGate(DmiHandle id, std::chrono::milliseconds bound) : state_(std::make_shared<State>()) {
    Recorder::Get().SetHook([state = state_, id, bound](const Sent& s) {
      std::unique_lock<std::mutex> g(state->mu);
      // Only the first send to `id` is held. Because of the `entered` flag, later sends to the
      // same id, and sends to other ids, pass through at once.
      if (s.id != id || state->entered) return;
      state->entered = true;
      state->cv.notify_all();
      (void)state->cv.wait_for(g, bound, [&] { return state->released; });
    });
  }
  // Releasing in the destructor lets a test that fails an ASSERT before Release free the forwarder
  // thread at once, instead of leaving it blocked until `bound`.
  ~FirstSendGate() { Release(); }
  FirstSendGate(const FirstSendGate&) = delete;
  FirstSendGate& operator=(const FirstSendGate&) = delete;
  // True once the held send began.
  bool WaitEntered() {
    // Returns false if the held send has not begun within kSendWait.
    // AHungSubscribersQueueIsBounded asserts on the result before it sends the backlog.
    std::unique_lock<std::mutex> g(state_->mu);
    return state_->cv.wait_for(g, kSendWait, [&] { return state_->entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  // Shared by the gate and the hook's copy, so Release and the hook work on the same flags.
  std::shared_ptr<State> state_;
};

// A subscription row and the filter rows of it.
struct Subscriber {
  // Together with transport, address and id, this forms the row key (keyArgs). The test senders
  // receive it back as the send's rpc, in the case used here.
  std::string rpc;
  int32_t id = 0;
  // Default member initializers run in order, so with brace init Subscriber{"DCE", 1} the id is 1
  // before this runs, and the address becomes "host[1]". A Subscriber declared without braces gets
  // "host[0]" unless the test sets the address afterwards.
  std::string address = "host[" + std::to_string(id) + "]";
  std::string transport = "ncacn_ip_tcp";
  // No date: the service layer stores no all-zero date.
  std::string warning = "**************.000000+000";
  std::string expiration = "**************.000000+000";
  // Goes into the row's attribute 7. AFailingSubscriberEndsAtItsThreshold sets it to 3 and expects
  // deletion after three failures in a row.
  int32_t threshold = 0;
};
// As the cases of IndicationsReachTheSubscriptionsTheyShould use it: component 0 matches any
// component, "||" matches any three-part class, and mask 0 passes any severity. Mask 6 passes
// severity 4, and a non-zero mask rejects an event without attribute 2.
struct Filter {
  uint32_t component;
  std::string classPattern;
  uint32_t severityMask;
};

// Each argument has the form "id=type:value" used by the dmi1 tool. A bad argument fails the test
// through EXPECT_TRUE, but its key is still pushed, so indices stay aligned.
std::vector<Dmi1Key> parsed(const std::vector<std::string>& args) {
  std::vector<Dmi1Key> out;
  for (const std::string& a : args) {
    Dmi1Key k;
    std::string error;
    EXPECT_TRUE(Dmi1ParseKey(a, &k, &error)) << a << ": " << error;
    out.push_back(k);
  }
  return out;
}
// Attributes 1 to 4 key both tables. Subscribe adds the filter's component (5) and class pattern
// (6) to form a filter key.
std::vector<std::string> keyArgs(const Subscriber& s) {
  return {"1=string:" + s.rpc, "2=string:" + s.transport, "3=string:" + s.address,
          "4=integer:" + std::to_string(s.id)};
}

// The instant `seconds` from now as a date of a zone `offsetMinutes` east
// of UTC.
std::string dateFromNow(int64_t seconds, int offsetMinutes) {
  // Shifting the instant by the offset before gmtime_r gives the wall-clock time in that zone.
  // Example: at 12:00:00 UTC, seconds -1800 and offset 60 give 12:30:00 printed with "+060", which
  // is 11:30 UTC and so in the past; read without the offset, the text would look 30 minutes
  // ahead.
  const std::time_t t = std::time(nullptr) + seconds + offsetMinutes * 60;
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  char buf[64];
  // The offset is printed as a sign and three digits of minutes, for example "+060" or "-060",
  // after six zero digits of microseconds.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.000000%c%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offsetMinutes < 0 ? '-' : '+', offsetMinutes < 0 ? -offsetMinutes : offsetMinutes);
  return buf;
}

class ForwarderKestrinTest : public kestrin_test::KestrinEndToEndTest {
 protected:
  // The suite's objects are created with new and freed in TearDownTestSuite. The registry value
  // must be written before the service layer starts, and the fixture is installed once, with the
  // component number parsed from "component N".
  static void SetUpTestSuite() {
    dmi_ = new std::string(UseScratchDmiPath());
    const struct group* g = ::getgrnam(kUsersGroup);
    ASSERT_NE(g, nullptr);
    gid_ = g->gr_gid;
    ASSERT_EQ(0u, platform::RegSetString(platform::kRegLocalMachine, kShmSecurityKey,
                                         "DmiUsersGroup", kUsersGroup));
    kestrin_ = new ChildProcess;
    ASSERT_TRUE(StartKestrin(kestrin_));
    RunResult r = run("dmi1 install --text " + kFixture);
    ASSERT_EQ(r.exit, 0) << r.out;
    // component_ is the component that the tests' events are originated from, and the number that
    // the event compIds are checked against.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &component_), 1) << r.out;
  }
  // SIGTERM must end the service layer with status 0, which checks that it shut down cleanly after
  // the whole suite.
  static void TearDownTestSuite() {
    ::kill(kestrin_->pid(), SIGTERM);
    EXPECT_EQ(kestrin_->Wait(), 0);
    delete kestrin_;
    delete dmi_;
  }
  // Each test gets a fresh handle, the groups of both subscription tables (a zero group would mean
  // the tables are missing), a running forwarder, and both sender sets, registered under "DCE RPC"
  // and "DCE".
  void SetUp() override {
    Recorder::Get().Reset();
    ASSERT_EQ(Register(&handle_), 0u);
    ASSERT_EQ(ReadSubscriptionTables(handle_, &tables_), 0u);
    ASSERT_NE(tables_.subscriptionGroup, 0u);
    ASSERT_NE(tables_.filterGroup, 0u);
    ASSERT_EQ(StartUpIndicationForwarder(), 0u);
    ASSERT_EQ(StartForwardingIndication(&gDceRpc, "DCE RPC", "DCE"), 0u);
    ASSERT_EQ(StartForwardingIndication(&gDce, "DCE", "DCE"), 0u);
  }
  // The forwarder is shut down before any rows are deleted, so no send runs against rows that are
  // being removed. Every remaining subscription and filter row is then deleted through its key, so
  // the next test starts with empty tables.
  void TearDown() override {
    ShutDownIndicationForwarder();
    SetExpiryCheckForTest(kLunmarkExpiryCheckMs);
    SubscriptionTables t;
    EXPECT_EQ(ReadSubscriptionTables(handle_, &t), 0u);
    for (const SubscriptionRow& s : t.subscriptions) EXPECT_EQ(DeleteSubscription(handle_, s.key), 0u);
    for (const FilterRow& f : t.filters) EXPECT_EQ(DeleteSubscription(handle_, f.key), 0u);
    EXPECT_EQ(Unregister(handle_), 0u);
    Recorder::Get().Reset();
  }

  // Filter keys repeat the subscriber's four keys, then add the component and class pattern, with
  // the mask as attribute 7. The subscription row carries the warning date (5), the expiration
  // date (6) and the threshold (7).
  void Subscribe(const Subscriber& s, const std::vector<Filter>& filters = {}) {
    // The filters first: a look at the tables between the two adds then sees
    // a subscription whole or not at all (one that has expired is deleted with
    // the filters it had).
    for (const Filter& f : filters) {
      std::vector<std::string> k = keyArgs(s);
      k.push_back("5=integer:" + std::to_string(f.component));
      k.push_back("6=string:" + f.classPattern);
      dmi2_values::Values fkeys(parsed(k));
      dmi2_values::Values fvalues(parsed({"7=integer:" + std::to_string(f.severityMask)}));
      DmiRowData frow{kSubscriptionComponent, tables_.filterGroup, nullptr, fkeys.list(),
                      fvalues.list()};
      ASSERT_EQ(DmiAddRow(handle_, &frow), 0u) << f.classPattern;
    }
    dmi2_values::Values keys(parsed(keyArgs(s)));
    dmi2_values::Values values(parsed({"5=date:" + s.warning, "6=date:" + s.expiration,
                                       "7=integer:" + std::to_string(s.threshold)}));
    DmiRowData row{kSubscriptionComponent, tables_.subscriptionGroup, nullptr, keys.list(),
                   values.list()};
    ASSERT_EQ(DmiAddRow(handle_, &row), 0u) << s.rpc << " " << s.id;
  }


 public:
  // Originates a one-row event of `comp` with class `cls`, attribute 1 =
  // `marker` and, when `severity` is not negative, attribute 2.
  static void Originate(uint32_t comp, const std::string& cls, int32_t marker,
                        int32_t severity = -1) {
    ASSERT_EQ(TryOriginate(comp, cls, marker, severity), 0u);
  }
  // Returns the status instead of asserting it, so the restart test can check it inside its own
  // loop. When severity is negative, values[1] is still filled but left out by the list size of 1.
  static uint32_t TryOriginate(uint32_t comp, const std::string& cls, int32_t marker,
                               int32_t severity = -1) {
    // The length counts the terminating null, so "A|B|C" gives a DmiString of length 6.
    DmiString klass{static_cast<uint32_t>(cls.size() + 1), const_cast<char*>(cls.c_str())};
    DmiAttributeData values[2]{};
    values[0].id = 1;
    values[0].data.type = kDmiTypeInteger;
    values[0].data.value.integer = marker;
    values[1].id = 2;
    values[1].data.type = kDmiTypeInteger;
    values[1].data.value.integer = severity;
    DmiAttributeValues list{severity < 0 ? 1u : 2u, values};
    DmiRowData row{comp, kEventGroup, &klass, nullptr, &list};
    DmiMultiRowData rows{1, &row};
    return OriginateEvent(comp, nullptr, nullptr, &rows);
  }

 protected:
  // The lines `dmi1 rows` prints for a table of component 1.
  static std::string Rows(DmiId group) {
    // The "1" is the component whose tables are read. The output is searched for addresses, such
    // as "failing[7]" or "expiry3\"", to see whether rows are still present.
    RunResult r = run("dmi1 rows 1 " + std::to_string(group));
    EXPECT_EQ(r.exit, 0) << r.out;
    return r.out;
  }

  static std::string* dmi_;
  static ChildProcess* kestrin_;
  static uint32_t component_;
  static gid_t gid_;
  DmiHandle handle_ = 0;
  SubscriptionTables tables_;
};
// Out-of-class definitions of the suite's statics. SetUpTestSuite sets them and TearDownTestSuite
// frees the pointers.
std::string* ForwarderKestrinTest::dmi_ = nullptr;
ChildProcess* ForwarderKestrinTest::kestrin_ = nullptr;
uint32_t ForwarderKestrinTest::component_ = 0;
gid_t ForwarderKestrinTest::gid_ = 0;

std::vector<std::string> kinds(const std::vector<Sent>& sends) {
  std::vector<std::string> out;
  for (const Sent& s : sends) out.push_back(s.kind + " " + std::to_string(s.marker));
  return out;
}

// Fourteen subscribers, one per filter case, plus an SNMP subscriber; then two events and one
// install and uninstall. Every subscriber with senders gets component-added and component-deleted
// whatever its filters are, including the one with no filter.
TEST_F(ForwarderKestrinTest, IndicationsReachTheSubscriptionsTheyShould) {
  const uint32_t c = component_;
  const std::string cls = "Quennel|Forward Test|001";
  struct Case {
    const char* name;
    std::vector<Filter> filters;
    bool severeEventPasses;  // attribute 2 = 4
    bool plainEventPasses;   // no attribute 2
  };
  const std::vector<Case> cases = {
      {"any component, any class", {{0, "||", 0}}, true, true},
      {"its component", {{c, "||", 0}}, true, true},
      {"another component", {{c + 100, "||", 0}}, false, false},
      {"the body, other case", {{0, "quennel||", 0}}, true, true},
      {"the name only", {{0, "|Forward Test|", 0}}, true, true},
      {"another name", {{0, "|Other|", 0}}, false, false},
      {"another version", {{0, "||002", 0}}, false, false},
      {"the whole class", {{c, cls, 0}}, true, true},
      {"a class that is not three-part", {{0, "Quennel", 0}}, false, false},
      {"severity 4", {{0, "||", 4}}, true, false},
      {"severities 2 and 4", {{0, "||", 6}}, true, false},
      {"severity 1", {{0, "||", 1}}, false, false},
      {"one of two filters", {{c + 100, "||", 0}, {0, "||", 4}}, true, false},
      {"no filter", {}, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Subscriber s;
    // Even cases use "DCE RPC" and reach gDceRpc. Odd cases use "dce" and still reach the "DCE"
    // senders, because the match ignores case.
    s.rpc = i % 2 == 0 ? "DCE RPC" : "dce";  // the rpc is compared without case
    s.id = static_cast<int32_t>(100 + i);
    s.address = "host" + std::to_string(i) + "[2001]";
    Subscribe(s, cases[i].filters);
  }
  Subscriber none;
  none.rpc = "SNMP";
  none.id = 99;
  Subscribe(none, {{0, "||", 0}});

  // Marker 1 carries severity 4; marker 2 carries no severity attribute, so any filter with a
  // non-zero mask rejects it.
  Originate(c, cls, 1, 4);
  Originate(c, cls, 2);
  RunResult r = run("dmi1 install --text " + kFixture);
  ASSERT_EQ(r.exit, 0) << r.out;
  uint32_t added = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &added), 1) << r.out;
  ASSERT_EQ(run("dmi1 uninstall " + std::to_string(added)).exit, 0);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& t = cases[i];
    std::vector<std::string> want;
    if (t.severeEventPasses) want.push_back("event 1");
    if (t.plainEventPasses) want.push_back("event 2");
    want.push_back("component-added 0");
    want.push_back("component-deleted 0");
    const DmiHandle id = static_cast<DmiHandle>(100 + i);
    // Waits for exactly the number of sends this case should get. A surplus shows up in the total
    // count at the end.
    const std::vector<Sent> got = Recorder::Get().WaitFor(id, want.size());
    // Two originations may reach the listeners in either order (order is
    // the next test's).
    std::vector<std::string> gotKinds = kinds(got);
    std::sort(gotKinds.begin(), gotKinds.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(gotKinds, want) << t.name;
    for (const Sent& s : got) {
      EXPECT_EQ(s.table, i % 2 == 0 ? "DCE RPC" : "DCE") << t.name;
      EXPECT_EQ(s.rpc, i % 2 == 0 ? "DCE RPC" : "dce") << t.name;
      EXPECT_EQ(s.transport, "ncacn_ip_tcp") << t.name;
      EXPECT_EQ(s.address, "host" + std::to_string(i) + "[2001]") << t.name;
      // Events come from component_. Component sends carry the number of the component that was
      // installed and then uninstalled.
      EXPECT_EQ(s.compId, s.kind == "event" ? c : added) << t.name;
    }
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(Recorder::Get().To(99).empty()) << "no senders for SNMP";
  // Per case, 2 component sends plus the events that pass. For these cases that is 28 + 13 = 41
  // sends, and none to id 99.
  EXPECT_EQ(Recorder::Get().All().size(), [&] {
    size_t n = 0;
    for (size_t i = 0; i < cases.size(); ++i)
      n += 2 + cases[i].severeEventPasses + cases[i].plainEventPasses;
    return n;
  }());
}

// The slow subscriber's first send blocks; the other is served meanwhile,
// and both get the events in the order the service layer sent them.
TEST_F(ForwarderKestrinTest, ABlockedSubscriberDelaysNoOther) {
  // Both subscribers use the "DCE" senders, and both have filters that let everything through.
  Subscriber slow{"DCE", 1}, fast{"DCE", 2};
  Subscribe(slow, {{0, "||", 0}});
  Subscribe(fast, {{0, "||", 0}});
  // Id 1's first send is held for up to 10 s, which is long enough for all 20 sends to id 2 to
  // arrive first.
  FirstSendGate gate(1, kLongBlock);
  constexpr int kEvents = 20;
  for (int i = 1; i <= kEvents; ++i) Originate(component_, "A|B|C", i);
  const std::vector<Sent> fastSends = Recorder::Get().WaitFor(2, kEvents);
  ASSERT_EQ(fastSends.size(), static_cast<size_t>(kEvents)) << "served while the other blocks";
  // The held send is still inside its hook, and the rest are queued behind it, so nothing to id 1
  // has been recorded yet.
  EXPECT_TRUE(Recorder::Get().To(1).empty());
  gate.Release();
  const std::vector<Sent> slowSends = Recorder::Get().WaitFor(1, kEvents);
  ASSERT_EQ(slowSends.size(), static_cast<size_t>(kEvents));
  std::set<uint32_t> markers;
  for (int i = 0; i < kEvents; ++i) {
    // The same marker at each index shows that the slow subscriber's queue kept the service
    // layer's order, even though it was held.
    EXPECT_EQ(slowSends[i].marker, fastSends[i].marker) << i;
    markers.insert(fastSends[i].marker);
  }
  EXPECT_EQ(markers.size(), static_cast<size_t>(kEvents));
}

// Behind a hung send a subscription queues at most
// kLunmarkSubscriptionQueue indications; the rest are dropped and counted,
// and no other subscriber loses any.
TEST_F(ForwarderKestrinTest, AHungSubscribersQueueIsBounded) {
  // With the first send held, kLunmarkSubscriptionQueue indications fit in the queue behind it and
  // 44 are dropped.
  constexpr uint32_t kBehind = kLunmarkSubscriptionQueue + 44;
  Subscriber hung{"DCE", 3}, other{"DCE", 4};
  Subscribe(hung, {{0, "||", 0}});
  Subscribe(other, {{0, "||", 0}});
  // The bound equals the wait, so the held send is still held while the test counts drops, until
  // Release.
  FirstSendGate gate(3, std::chrono::duration_cast<std::chrono::milliseconds>(kSendWait));
  const uint64_t droppedBefore = ForwarderDropped();
  Originate(component_, "A|B|C", 0);
  // Only once the first send is held do the next originations pile up behind it; the dropped count
  // depends on this.
  ASSERT_TRUE(gate.WaitEntered());
  for (uint32_t i = 1; i <= kBehind; ++i) Originate(component_, "A|B|C", static_cast<int32_t>(i));
  EXPECT_EQ(Recorder::Get().WaitFor(4, kBehind + 1).size(), kBehind + 1);
  const auto deadline = std::chrono::steady_clock::now() + kSendWait;
  // Drops are counted on the forwarder's side and may lag behind the other subscriber's sends, so
  // the counter is polled for up to kSendWait.
  while (ForwarderDropped() - droppedBefore < kBehind - kLunmarkSubscriptionQueue &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ForwarderDropped() - droppedBefore, kBehind - kLunmarkSubscriptionQueue);
  gate.Release();
  // After Release the subscriber gets the held send plus a full queue, which is
  // kLunmarkSubscriptionQueue + 1 sends.
  EXPECT_EQ(Recorder::Get().WaitFor(3, kLunmarkSubscriptionQueue + 1).size(),
            kLunmarkSubscriptionQueue + 1);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Recorder::Get().To(3).size(), kLunmarkSubscriptionQueue + 1);
}

// A subscriber slower than a burst is sent at gets all of it: what its
// queue cannot take yet waits for room rather than being dropped.
TEST_F(ForwarderKestrinTest, ASlowSubscriberMissesNothingOfABurst) {
  // Twice the queue's size, so the queue must fill at least once while the 3 ms sends run.
  constexpr uint32_t kBurst = 2 * kLunmarkSubscriptionQueue;
  Subscriber slow{"DCE", 5};
  Subscribe(slow, {{0, "||", 0}});
  // Every send to id 5 takes 3 ms, which is slower than the loop that originates the burst.
  Recorder::Get().SetHook([](const Sent& s) {
    if (s.id == 5) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  const uint64_t droppedBefore = ForwarderDropped();
  for (uint32_t i = 1; i <= kBurst; ++i) Originate(component_, "A|B|C", static_cast<int32_t>(i));
  const std::vector<Sent> got = Recorder::Get().WaitFor(5, kBurst);
  ASSERT_EQ(got.size(), kBurst);
  // Originations may reach the listeners in another order.
  std::set<uint32_t> markers;
  for (const Sent& s : got) markers.insert(s.marker);
  EXPECT_EQ(markers.size(), kBurst);
  EXPECT_EQ(*markers.begin(), 1u);
  EXPECT_EQ(*markers.rbegin(), kBurst);
  EXPECT_EQ(ForwarderDropped(), droppedBefore);
}

// Rows added, changed and deleted between two indications hold for the
// second: a filter's mask set to another bit, a new subscription, a
// subscription deleted. The watcher gets everything and shows when an
// indication went out.
TEST_F(ForwarderKestrinTest, ARowChangeTakesEffectAtTheNextIndication) {
  // Watcher 50 lets everything through and marks each indication's passage; 51 starts with mask 4;
  // 52 is subscribed only later.
  Subscriber watcher{"DCE", 50}, changed{"DCE", 51}, added{"DCE", 52};
  Subscribe(watcher, {{0, "||", 0}});
  Subscribe(changed, {{0, "||", 4}});
  auto markers = [](DmiHandle id) {
    std::vector<uint32_t> out;
    for (const Sent& s : Recorder::Get().To(id)) out.push_back(s.marker);
    return out;
  };
  // Waiting until the watcher has its nth send means that this indication has gone out before the
  // next row change is made.
  auto originate = [&](int32_t marker, int32_t severity, size_t watcherSends) {
    Originate(component_, "A|B|C", marker, severity);
    ASSERT_EQ(Recorder::Get().WaitFor(50, watcherSends).size(), watcherSends);
  };
  originate(1, 4, 1);
  ASSERT_EQ(Recorder::Get().WaitFor(51, 1).size(), 1u);

  // The mask goes from 4 to 1.
  std::vector<std::string> k = keyArgs(changed);
  k.push_back("5=integer:0");
  k.push_back("6=string:||");
  dmi2_values::Values keys(parsed(k));
  DmiDataUnion mask{};
  mask.type = kDmiTypeInteger;
  mask.value.integer = 1;
  ASSERT_EQ(DmiSetAttribute(handle_, kSubscriptionComponent, tables_.filterGroup, kFilterSeverity,
                            keys.list(), kDmiSet, &mask),
            0u);
  originate(2, 4, 2);
  // Event 2 (severity 4) is rejected by mask 1, and event 3 (severity 1) passes it, which gives 51
  // the markers 1 and 3.
  originate(3, 1, 3);
  ASSERT_EQ(Recorder::Get().WaitFor(51, 2).size(), 2u);
  EXPECT_EQ(markers(51), (std::vector<uint32_t>{1, 3})) << "event 2 no longer passes";

  Subscribe(added, {{0, "||", 0}});
  originate(4, 1, 4);
  ASSERT_EQ(Recorder::Get().WaitFor(52, 1).size(), 1u);
  ASSERT_EQ(Recorder::Get().WaitFor(51, 3).size(), 3u);

  // The key repeats the four key fields of the subscription row.
  ASSERT_EQ(DeleteSubscription(handle_, SubscriberKey{changed.rpc, changed.transport, changed.address, changed.id}), 0u);
  originate(5, 1, 5);
  ASSERT_EQ(Recorder::Get().WaitFor(52, 2).size(), 2u);
  std::this_thread::sleep_for(kQuiet);
  // Marker 4 was sent before the delete, so it still reached 51.
  EXPECT_EQ(markers(51), (std::vector<uint32_t>{1, 3, 4})) << "deleted before event 5";
  EXPECT_EQ(markers(52), (std::vector<uint32_t>{4, 5})) << "added before event 4";
  EXPECT_EQ(markers(50), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// A read that keeps the tables' layout gives what a fresh read gives; a
// kept layout naming groups that are gone, or learnt from another service
// layer, is learnt again rather than read from.
TEST_F(ForwarderKestrinTest, AKeptLayoutReadsAsAFreshRead) {
  // Two subscriptions and two filters: 60 has both filters, and 61 has none.
  Subscribe(Subscriber{"DCE", 60}, {{0, "||", 0}, {0, "A||", 4}});
  Subscribe(Subscriber{"DCE RPC", 61});
  // Renders the groups, then each row's key, fields and counts, so two reads can be compared as
  // lines of text.
  auto shown = [](const SubscriptionTables& t) {
    std::vector<std::string> out{std::to_string(t.subscriptionGroup) + " " + std::to_string(t.filterGroup)};
    auto row = [](const DmiRowData& r) {
      return std::to_string(r.compId) + "/" + std::to_string(r.groupId) + " " + dmi2_values::text(r.className) +
             " keys " + std::to_string(r.keyList != nullptr ? r.keyList->size : 0) + " values " +
             std::to_string(r.values != nullptr ? r.values->size : 0);
    };
    for (const SubscriptionRow& s : t.subscriptions)
      out.push_back(s.key.rpc + " " + std::to_string(s.key.id) + " " + std::to_string(s.threshold) + " " + row(*s.row));
    for (const FilterRow& f : t.filters)
      out.push_back(f.key.rpc + " " + std::to_string(f.key.id) + " " + f.classPattern + " " +
                    std::to_string(f.severityMask) + " " + row(*f.row));
    return out;
  };
  SubscriptionTables fresh;
  ASSERT_EQ(ReadSubscriptionTables(handle_, &fresh), 0u);
  ASSERT_EQ(fresh.subscriptions.size(), 2u);
  ASSERT_EQ(fresh.filters.size(), 2u);
  uint64_t generation = 0;
  ASSERT_EQ(HandleGeneration(handle_, &generation), 0u);

  // The cases share this layout and run in order: the first read learns it, the second reuses it,
  // and the last two change the learnt layout before a read.
  SubscriptionLayout layout;
  struct Case {
    const char* name;
    std::function<void(SubscriptionLayout&)> spoil;
  };
  const std::vector<Case> cases = {
      {"learnt", [](SubscriptionLayout&) {}},
      {"kept", [](SubscriptionLayout&) {}},
      {"groups gone", [&](SubscriptionLayout& l) {
         // Group ids with no group behind them; the read must learn the layout again rather than
         // fail or return empty tables.
         l.subscriptionGroup = 0x7000;
         l.filterGroup = 0x7001;
       }},
      {"another service layer's", [&](SubscriptionLayout& l) {
         std::swap(l.subscriptionGroup, l.filterGroup);
         std::swap(l.subscriptionForm, l.filterForm);
         // Swapped groups and forms, together with another generation, stand for a layout learnt
         // from a different service layer.
         l.generation = generation + 1;
       }},
  };
  for (const Case& c : cases) {
    c.spoil(layout);
    SubscriptionTables t;
    ASSERT_EQ(ReadSubscriptionTables(handle_, &t, &layout), 0u) << c.name;
    EXPECT_EQ(shown(t), shown(fresh)) << c.name;
    // After every case the layout is known again and carries the handle's current generation.
    EXPECT_TRUE(layout.known && layout.generation == generation) << c.name;
  }
}

// Subscriber 7 has two filters and both must go with it. Subscriber 8, with threshold 1, never
// fails, so it shows that a low threshold alone deletes nothing.
TEST_F(ForwarderKestrinTest, AFailingSubscriberEndsAtItsThreshold) {
  Subscriber failing{"DCE RPC", 7};
  failing.address = "failing[7]";
  failing.threshold = 3;
  Subscriber healthy{"DCE RPC", 8};
  healthy.address = "healthy[8]";
  healthy.threshold = 1;
  Subscribe(failing, {{0, "||", 0}, {0, "A||", 0}});
  Subscribe(healthy, {{0, "||", 0}});
  // Each send to id 7 returns this status until it is set back to 0; each event still reaches 7
  // only once.
  Recorder::Get().SetResult(7, 0x503);
  // A success between failures starts the count again.
  Originate(component_, "A|B|C", 1);
  Originate(component_, "A|B|C", 2);
  ASSERT_EQ(Recorder::Get().WaitFor(7, 2).size(), 2u);
  Recorder::Get().SetResult(7, 0);
  Originate(component_, "A|B|C", 3);
  ASSERT_EQ(Recorder::Get().WaitFor(7, 3).size(), 3u);
  Recorder::Get().SetResult(7, 0x503);
  // Sends 4 to 6 fail three times in a row, which reaches the threshold of 3. Sends 1 and 2 were
  // only two failures, because send 3 succeeded.
  for (int i = 4; i <= 6; ++i) Originate(component_, "A|B|C", i);
  ASSERT_EQ(Recorder::Get().WaitFor(7, 6).size(), 6u);
  ASSERT_EQ(Recorder::Get().WaitFor(8, 6).size(), 6u);
  // The rows go once the third failure in a row returned.
  std::string rows;
  // Polls for up to about 5 s, since rows are deleted after the third failure has returned.
  for (int i = 0; i < 100; ++i) {
    rows = Rows(tables_.subscriptionGroup) + Rows(tables_.filterGroup);
    if (rows.find("failing[7]") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rows.find("failing[7]"), std::string::npos) << rows;
  EXPECT_NE(rows.find("healthy[8]"), std::string::npos) << rows;
  Originate(component_, "A|B|C", 7);
  ASSERT_EQ(Recorder::Get().WaitFor(8, 7).size(), 7u);
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Recorder::Get().To(7).size(), 6u) << "nothing more after the threshold";
}

// Subscriptions 200 to 207, one per case, each with an address "expiry<i>" so that rows can be
// found in `dmi1 rows` output.
TEST_F(ForwarderKestrinTest, ExpiryDatesGiveNoticesAndEndSubscriptions) {
  const std::string past = "20000101000000.000000+000";
  const std::string future = "29991231235959.000000+000";
  struct Case {
    const char* name;
    std::string warning, expiration;
    std::vector<std::string> notices;  // "subscription-notice EXPIRED"
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"a passed warning", past, future, {"subscription-notice 0"}, false},
      {"a passed expiration", future, past, {"subscription-notice 1"}, true},
      {"both passed", past, past, {"subscription-notice 1"}, true},
      {"both to come", future, future, {}, false},
      // Texts that read the other way round without their offsets.
      {"east of UTC, passed", dateFromNow(-1800, 60), future, {"subscription-notice 0"}, false},
      {"west of UTC, to come", dateFromNow(1800, -60), future, {}, false},
      {"an expiration east of UTC, passed", future, dateFromNow(-600, 120),
       {"subscription-notice 1"}, true},
      {"\"*\" fields", "**************.000000+000", "2000****000000.000000+000", {}, false},
  };
  // The dates are written before the short period is set, so the first check at the short period
  // sees them all.
  for (size_t i = 0; i < cases.size(); ++i) {
    Subscriber s{"DCE", static_cast<int32_t>(200 + i)};
    s.address = "expiry" + std::to_string(i);
    s.warning = cases[i].warning;
    s.expiration = cases[i].expiration;
    Subscribe(s, {{0, "||", 0}});
  }
  SetExpiryCheckForTest(kShortExpiryCheckMs);
  // A few periods: a warning is told once a run.
  std::this_thread::sleep_for(std::chrono::milliseconds(kShortExpiryCheckMs * 10));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& t = cases[i];
    // Waits only for the expected count, which is 0 for cases with no notice, so those return at
    // once; extra notices would still show in the comparison.
    const std::vector<Sent> got = Recorder::Get().WaitFor(200 + i, t.notices.size());
    EXPECT_EQ(kinds(got), t.notices) << t.name;
    for (const Sent& s : got) EXPECT_EQ(s.compId, kSubscriptionComponent) << t.name;
  }
  // A subscription's row goes before its filter rows: wait until both went.
  const auto gone = [&](const std::string& rows, size_t i) {
    // The closing quote ends the match at the address, so "expiry1" cannot match inside a longer
    // address.
    return rows.find("expiry" + std::to_string(i) + "\"") == std::string::npos;
  };
  std::string rows;
  // Polls for up to about 5 s, until each row's presence agrees with its case.
  for (int attempt = 0; attempt < 100; ++attempt) {
    rows = Rows(tables_.subscriptionGroup) + Rows(tables_.filterGroup);
    bool settled = true;
    for (size_t i = 0; i < cases.size(); ++i) settled = settled && gone(rows, i) == cases[i].deleted;
    if (settled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(gone(rows, i), cases[i].deleted) << cases[i].name << "\n" << rows;
  }
  // An indication goes to those left, the warned one included.
  Originate(component_, "A|B|C", 9);
  // Subscriber 200 was warned and not deleted, so after its notice it still gets event 9.
  EXPECT_EQ(kinds(Recorder::Get().WaitFor(200, 2)),
            (std::vector<std::string>{"subscription-notice 0", "event 9"}));
}

// 503 while a sender runs returns after it, and nothing is sent through
// those senders afterwards; 501 the same for all of them; a second 502
// for the name returns after it, and the new senders take over.
TEST_F(ForwarderKestrinTest, StopsWaitForTheSendersInFlight) {
  enum class Call { kStop, kReplace, kShutDown };
  // The calls run in this order because after 501 a 502 is refused (see StartAndStopRules); the
  // shutdown must come last.
  for (Call call : {Call::kStop, Call::kReplace, Call::kShutDown}) {
    SCOPED_TRACE(call == Call::kStop ? "503" : call == Call::kReplace ? "502" : "501");
    // Clears the previous iteration's hook, whose lambda refers to locals that have since been
    // destroyed. It then starts the "DCE RPC" senders again, since the last call stopped or
    // replaced them.
    Recorder::Get().Reset();
    ASSERT_EQ(StartForwardingIndication(&gDceRpc, "DCE RPC", "DCE"), 0u);
    // Ids 30, 31 and 32, so each call's sends are kept apart.
    Subscriber s{"DCE RPC", 30 + static_cast<int32_t>(call)};
    Subscribe(s, {{0, "||", 0}});
    std::atomic<bool> running{false}, returned{false};
    Recorder::Get().SetHook([&](const Sent& sent) {
      // exchange makes sure only the first send to this subscriber sleeps; later sends go straight
      // to the recorder.
      if (sent.id != static_cast<DmiHandle>(s.id) || running.exchange(true)) return;
      std::this_thread::sleep_for(kShortBlock);
      returned = true;
    });
    Originate(component_, "A|B|C", 1);
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    switch (call) {
      // The names are given in another case than they were registered with, so these calls also
      // check that names are matched without regard to case.
      case Call::kStop: EXPECT_EQ(StopForwardingIndication("dce rpc"), 0u); break;
      case Call::kReplace: EXPECT_EQ(StartForwardingIndication(&gDce, "Dce Rpc", "DCE"), 0u); break;
      case Call::kShutDown: ShutDownIndicationForwarder(); break;
    }
    // `returned` is set only after the held sender has slept kShortBlock, so it is true here only
    // if the call waited for that sender.
    EXPECT_TRUE(returned) << "returned before the sender";
    Originate(component_, "A|B|C", 2);
    if (call == Call::kReplace) {
      const std::vector<Sent> got = Recorder::Get().WaitFor(s.id, 2);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].table, "DCE RPC");
      EXPECT_EQ(got[1].table, "DCE") << "the new senders";
    }
    std::this_thread::sleep_for(kQuiet);
    // Replace expects the first send and the new senders' send; stop and shutdown expect only the
    // first send.
    EXPECT_EQ(Recorder::Get().To(s.id).size(), call == Call::kReplace ? 2u : 1u);
  }
}

TEST_F(ForwarderKestrinTest, StartAndStopRules) {
  EXPECT_EQ(StartUpIndicationForwarder(), 0u) << "a second 500";
  // A null sender set or a null name is refused with 513, and nothing is registered.
  EXPECT_EQ(StartForwardingIndication(nullptr, "DCE", "DCE"), 513u);
  EXPECT_EQ(StartForwardingIndication(&gDce, nullptr, "DCE"), 513u);
  EXPECT_EQ(StopForwardingIndication("unknown"), 0u);
  // A second 502 for a name replaces its senders.
  ASSERT_EQ(StartForwardingIndication(&gDceRpc, "dce", "DCE"), 0u);
  Subscriber s{"DCE", 40};
  Subscribe(s, {{0, "||", 0}});
  Originate(component_, "A|B|C", 1);
  std::vector<Sent> got = Recorder::Get().WaitFor(40, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].table, "DCE RPC");
  ShutDownIndicationForwarder();
  // A second shutdown returns normally; TearDown then calls it a third time.
  ShutDownIndicationForwarder();
  EXPECT_EQ(StartForwardingIndication(&gDce, "DCE", "DCE"), 529u) << "before 500";
}

// The tables take rows only from an administrator; the tool of another
// member of the users' group gets 523 and adds nothing.
TEST_F(ForwarderKestrinTest, ANonAdministratorCannotSubscribe) {
  // as_account runs the tool with the member uid and the users' gid, so the service layer sees a
  // group member who is not an administrator.
  const std::string as = "as_account " + std::to_string(kMemberUid) + " " + std::to_string(gid_) + " ";
  const std::string group = std::to_string(tables_.subscriptionGroup);
  RunResult r = run(as + "dmi1 add-row 1 " + group +
                    " --key 1=string:DCE --key 2=string:ncalrpc --key 3=string:intruder"
                    " --key 4=integer:1 --value 7=integer:0");
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_NE(r.out.find("523"), std::string::npos) << r.out;
  // Both the set and the delete target the placeholder row, which has empty strings and 0 as keys.
  r = run(as + "dmi1 set 1 " + group +
          " 3 string:intruder --key 1=string: --key 2=string: --key 3=string: --key 4=integer:0");
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_NE(r.out.find("523"), std::string::npos) << r.out;
  r = run(as + "dmi1 delete-row 1 " + group +
          " --key 1=string: --key 2=string: --key 3=string: --key 4=integer:0");
  EXPECT_EQ(r.exit, 1) << r.out;
  EXPECT_NE(r.out.find("523"), std::string::npos) << r.out;
  r = run(as + "dmi1 rows 1 " + group);
  EXPECT_EQ(r.exit, 0) << r.out << " (reading stays open)";
  const std::string rows = Rows(tables_.subscriptionGroup);
  EXPECT_EQ(rows.find("intruder"), std::string::npos) << rows;
  // The placeholder row prints as `row 1=""`; it must still be there after the refused set and
  // delete.
  EXPECT_NE(rows.find("row 1=\"\""), std::string::npos) << "the placeholder stays\n" << rows;
}

// dmi2 forward prints each send of its senders and ends on SIGTERM.
TEST_F(ForwarderKestrinTest, TheToolPrintsItsSends) {
  ChildProcess tool;
  // The tool prints "forwarding" once its senders are registered; the subscription is added only
  // after that line, so no send can come before the tool is listening.
  ASSERT_TRUE(tool.Start("dmi2", {"forward", "--rpc", "DCE", "--rpc", "other"}));
  ASSERT_EQ(tool.ReadLine(), "forwarding");
  Subscriber s{"dce", 60};
  s.address = "tool[60]";
  // A warning date in the past makes the first expiry check send a warning notice to this
  // subscriber.
  s.warning = "20000101000000.000000+000";
  Subscribe(s, {{0, "|Tool|", 0}});
  // "A|Tool|1" passes the filter "|Tool|", which matches on the name part only.
  Originate(component_, "A|Tool|1", 1);
  // The warning comes with the first look; the event after it.
  EXPECT_EQ(tool.ReadLine(), "send subscription-notice expired 0 id 60 to \"dce\" \"ncacn_ip_tcp\" \"tool[60]\"");
  EXPECT_EQ(tool.ReadLine(), "send event id 60 to \"dce\" \"ncacn_ip_tcp\" \"tool[60]\"");
  RunResult r = run("dmi1 install --text " + kFixture);
  ASSERT_EQ(r.exit, 0) << r.out;
  uint32_t added = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &added), 1) << r.out;
  EXPECT_EQ(tool.ReadLine(), "send component-added id 60 to \"dce\" \"ncacn_ip_tcp\" \"tool[60]\"");
  ASSERT_EQ(run("dmi1 uninstall " + std::to_string(added)).exit, 0);
  EXPECT_EQ(tool.ReadLine(), "send component-deleted id 60 to \"dce\" \"ncacn_ip_tcp\" \"tool[60]\"");
  ::kill(tool.pid(), SIGTERM);
  EXPECT_EQ(tool.Wait(), 0);
  // An argument that is not an option is a usage error, and the tool exits with 2.
  EXPECT_EQ(run("dmi2 forward extra").exit, 2);
}

// Last: kill -9 and restart of Kestrin under the running forwarder.
TEST_F(ForwarderKestrinTest, ZzForwardingGoesOnAfterARestart) {
  constexpr int kProbes = 100;
  constexpr auto kProbeWait = std::chrono::milliseconds(100);
  // Ids 50 and 51 are reused; the Recorder is reset for each test, and the two filters send each
  // event to only one of them.
  Subscriber probe{"DCE", 50}, main{"DCE RPC", 51};
  Subscribe(probe, {{0, "|Probe|", 0}});
  Subscribe(main, {{0, "|Main|", 0}});
  // Kill() is the kill -9 of the comment above: the service layer gets no chance to tell the
  // listeners that it ended.
  kestrin_->Kill();
  ASSERT_TRUE(StartKestrin(kestrin_));
  // What was sent while the listener was not registered again is lost;
  // the first probe that comes through shows it is.
  bool back = false;
  // Probes every 100 ms, up to 100 times; the first probe recorded for 50 shows the listener is
  // registered again.
  for (int i = 0; i < kProbes && !back; ++i) {
    // Right after the restart a call is never told the old service layer
    // ended.
    ASSERT_EQ(TryOriginate(component_, "Q|Probe|1", i), 0u);
    std::this_thread::sleep_for(kProbeWait);
    back = !Recorder::Get().To(50).empty();
  }
  ASSERT_TRUE(back);
  Originate(component_, "Q|Main|1", 1000);
  RunResult r = run("dmi1 install --text " + kFixture);
  ASSERT_EQ(r.exit, 0) << r.out;
  uint32_t added = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &added), 1) << r.out;
  // Both the event and the install must reach 51 after the restart.
  EXPECT_EQ(kinds(Recorder::Get().WaitFor(51, 2)),
            (std::vector<std::string>{"event 1000", "component-added 0"}));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(Recorder::Get().To(51).size(), 2u) << "each sent once";
  EXPECT_EQ(run("dmi1 uninstall " + std::to_string(added)).exit, 0);
}

// A database made before the tables keeps its component 1 (the own MIF
// kept its version): the forwarder sends nothing and says so once.
class ForwarderOldDatabaseTest : public kestrin_test::KestrinEndToEndTest {
 protected:
  void SetUp() override {
    UseScratchDmiPath();
    std::string mif;
    ASSERT_TRUE(platform::ReadWholeFile(
        std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif", &mif));
    // Cuts from the start of the subscription group up to, but not including, the last "End
    // Component", so the component keeps its closing line.
    const size_t from = mif.find("    Start Group\n        Name = \"SP Indication Subscription\"");
    const size_t to = mif.rfind("End Component");
    ASSERT_NE(from, std::string::npos);
    mif.erase(from, to - from);
    // The edited MIF is written under the scratch DMI path before the service layer starts, so it
    // starts with component 1 lacking the tables.
    std::FILE* f = std::fopen((std::filesystem::current_path() / "dmi/mifs/backup/Kestrin.mif").c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(mif.data(), 1, mif.size(), f), mif.size());
    ASSERT_EQ(std::fclose(f), 0);
    ASSERT_TRUE(StartKestrin(&kestrin_));
  }
  void TearDown() override {
    ::kill(kestrin_.pid(), SIGTERM);
    EXPECT_EQ(kestrin_.Wait(), 0);
  }
  ChildProcess kestrin_;
};

// Counts the records in the event log that carry the forwarder's source and the no-subscriptions
// id; each matching record adds 1.
size_t noTableRecords() {
  size_t n = 0;
  for (const platform::EventRecord& r :
       platform::EventLogRead(platform::EventLogOfSource(kLunmarkEventSource))) {
    n += r.source == kLunmarkEventSource && r.eventId == kLunmarkEventNoSubscriptions;
  }
  return n;
}

TEST_F(ForwarderOldDatabaseTest, ForwardsNothingAndSaysSoOnce) {
  // The handle is registered here and unregistered at the end of the test, since this suite has no
  // SetUp that registers one.
  DmiHandle h = 0;
  // This process saw the last suite's service layer end: its first call
  // reaches the new one all the same.
  ASSERT_EQ(Register(&h), 0u);
  SubscriptionTables t;
  ASSERT_EQ(ReadSubscriptionTables(h, &t), 0u);
  // Group 0 shows that the read found no subscription table in this database.
  EXPECT_EQ(t.subscriptionGroup, 0u);
  ASSERT_EQ(StartUpIndicationForwarder(), 0u);
  ASSERT_EQ(StartForwardingIndication(&gDce, "DCE", "DCE"), 0u);
  Recorder::Get().Reset();
  const size_t before = noTableRecords();
  // Three events, so a record written once per event would show up as three records rather than
  // one.
  for (int i = 0; i < 3; ++i) ForwarderKestrinTest::Originate(1, "A|B|C", i);
  const auto deadline = std::chrono::steady_clock::now() + kSendWait;
  // Waits up to kSendWait for the first record, and then kQuiet more for any further ones.
  while (noTableRecords() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(noTableRecords(), before + 1);
  EXPECT_TRUE(Recorder::Get().All().empty());
  // Forwarding stops before the handle is unregistered, as in the other suite's TearDown.
  ShutDownIndicationForwarder();
  EXPECT_EQ(Unregister(h), 0u);
}


}  // namespace
