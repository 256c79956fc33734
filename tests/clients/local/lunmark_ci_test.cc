// Component instrumentation through the local DMI 2.0 API against Kestrin
// started in process mode on a scratch DMI path: a recording
// instrumentation of this process (registered through the library's slot
// 28) serves copies of lunmark_fixture.mif to tools/dmi1 and to the
// library's own management calls; `dmi2 instrument` serves from a process
// of its own. Covered: the arguments each call gets and the answers the
// DMI 1.x caller sees, the statuses of missing callbacks and of bad
// answers, registration errors, callbacks that sleep, never return, call
// DMI themselves or are cancelled, the instrumentation's and Kestrin's
// deaths, parallel components, and forged calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "clients/local/instrumentation.h"
#include "clients/local/management.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/shm_protocol.h"
#include "platform/os/file.h"
#include "platform/os/thread.h"
#include "tests/clients/local/ci_access_message.h"
#include "tests/servicelayer/host/kestrin_process.h"
#include "tests/servicelayer/host/kestrin_scratch.h"

namespace {

using namespace lunmark;
using kestrin_test::dmi1;
using kestrin_test::KestrinProcess;
using kestrin_test::lines;
using kestrin_test::RunResult;

using Clock = std::chrono::steady_clock;

const std::string kFixture = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
constexpr DmiId kValues = 2;
constexpr DmiId kRows = 3;
// The components of the fixture installed: the first few serve the
// single tests, all of them the parallel one.
constexpr int kComponents = 9;
constexpr uint32_t kStatusBusy = 0x10002;
constexpr uint32_t kStatusCiTerminated = 0x10003;
constexpr uint32_t kStatusGetError = 0x10004;
constexpr uint32_t kStatusRowNotFound = 0x10A;
// The fixture's table, by its key 1, 2, 3.
constexpr const char* kTableNames[] = {"one", "two", "three"};
constexpr auto kWaitBound = std::chrono::seconds(20);
constexpr uint32_t kPollMs = 10;
// Long enough for a call to reach an instrumentation process.
constexpr uint32_t kCallArrivesMs = 3000;

// The canonical value of each type an instrumentation answers with, and as
// dmi1 sets it.
struct TypeCase {
  DmiId attribute;  // of the fixture's Values group
  uint32_t type;
  const char* dmi1;  // TYPE:VALUE
};
constexpr TypeCase kTypes[] = {
    {1, kDmiTypeCounter, "counter:11"},
    {2, kDmiTypeCounter64, "counter64:1099511627776"},
    {3, kDmiTypeGauge, "gauge:33"},
    {4, kDmiTypeInteger, "integer:-44"},
    {5, kDmiTypeInteger64, "integer64:-2199023255552"},
    {6, kDmiTypeOctetString, "octetstring:oct"},
    {7, kDmiTypeDisplayString, "string:display"},
    {8, kDmiTypeDate, "date:20010301123045.250000+060"},
};

DmiAttributeData* canonical(DmiId attribute, uint32_t type) {
  DmiAttributeData* d = DmiNewAttributeData(nullptr, nullptr);
  d->id = attribute;
  d->data.type = type;
  switch (type) {
    case kDmiTypeCounter: d->data.value.counter = 11; break;
    case kDmiTypeCounter64: d->data.value.counter64 = uint64_t{1} << 40; break;
    case kDmiTypeGauge: d->data.value.gauge = 33; break;
    case kDmiTypeInteger: d->data.value.integer = -44; break;
    case kDmiTypeInteger64: d->data.value.integer64 = -(int64_t{1} << 41); break;
    case kDmiTypeOctetString: d->data.value.octetstring = DmiNewOctetString(3, "oct", nullptr, nullptr); break;
    case kDmiTypeDisplayString: d->data.value.str = DmiNewString("display", nullptr, nullptr); break;
    case kDmiTypeDate:
      d->data.value.date = DmiNewTimestamp(nullptr, nullptr);
      std::memcpy(d->data.value.date, "20010301123045.250000+060", 25);
      break;
    default: break;
  }
  return d;
}

std::string text(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return "<null>";
  std::string t(s->body, s->size);
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

// A value's bytes as the test compares them.
std::string shown(const DmiDataUnion& v) {
  switch (v.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger: return std::to_string(v.value.integer);
    case kDmiTypeCounter64:
    case kDmiTypeInteger64: return std::to_string(v.value.integer64);
    case kDmiTypeOctetString:
      return std::string(v.value.octetstring->body, v.value.octetstring->size);
    case kDmiTypeDisplayString: return text(v.value.str);
    case kDmiTypeDate: return std::string(reinterpret_cast<const char*>(v.value.date), 25);
    default: return "?";
  }
}

// What one callback saw.
struct Seen {
  std::string what;  // get, get-next, set, reserve, release, add-row, delete-row
  DmiId component = 0, group = 0, attribute = 0;
  std::string language;
  std::vector<std::string> keys;  // "ID=TYPE:VALUE"
  std::string value;              // sets and rows: "TYPE:VALUE", each value
};

std::string keyText(const DmiAttributeData& k) {
  return std::to_string(k.id) + "=" + std::to_string(k.data.type) + ":" + shown(k.data);
}

// The recording instrumentation: every callback records its arguments,
// waits as told, and answers as told.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  // Per component: how long its callbacks sleep, and whether they hold
  // until released.
  std::map<DmiId, uint32_t> delayMs;
  std::map<DmiId, bool> hold;
  // What gets answer: 0 the canonical value; else a status, or one of
  // the bad answers below.
  enum class Answer { kValue, kNull, kOtherId, kOtherType, kHuge } answer = Answer::kValue;
  uint32_t status = 0;
  // A get of this component first reads attribute 4 of `nested` through
  // the library.
  DmiId nestedFor = 0, nested = 0;
  DmiHandle nestedHandle = 0;
  uint32_t nestedStatus = 0;
  std::string nestedValue;
  int running = 0;
  int returned = 0;

  void Reset() {
    std::lock_guard<std::mutex> g(mu);
    seen.clear();
    delayMs.clear();
    hold.clear();
    answer = Answer::kValue;
    status = 0;
    nestedFor = nested = 0;
    running = returned = 0;
  }
  void Record(Seen s) {
    std::unique_lock<std::mutex> g(mu);
    const DmiId c = s.component;
    seen.push_back(std::move(s));
    ++running;
    cv.notify_all();
    const uint32_t ms = delayMs[c];
    if (ms != 0) cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return false; });
    cv.wait(g, [&] { return !hold[c]; });
  }
  void Returned() {
    std::lock_guard<std::mutex> g(mu);
    ++returned;
    cv.notify_all();
  }
  void Release(DmiId c) {
    std::lock_guard<std::mutex> g(mu);
    hold[c] = false;
    cv.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, kWaitBound, [&] { return running >= n; });
  }
  bool WaitReturned(int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, kWaitBound, [&] { return returned >= n; });
  }
  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
};
Recorder& rec() {
  static Recorder r;
  return r;
}

Seen seenOf(const char* what, DmiId c, DmiId g, DmiId a, DmiString* language,
            DmiAttributeValues* keys) {
  Seen s{what, c, g, a, language != nullptr ? text(language) : "<none>", {}, {}};
  for (uint32_t i = 0; keys != nullptr && i < keys->size; ++i) s.keys.push_back(keyText(keys->list[i]));
  return s;
}

uint32_t typeOf(DmiId attribute) {
  for (const TypeCase& t : kTypes)
    if (t.attribute == attribute) return t.type;
  return kDmiTypeDisplayString;  // the table's Name
}

uint32_t answerGet(const char* what, DmiId c, DmiId g, DmiId a, DmiString* language,
                   DmiAttributeValues* keys, DmiAttributeData** data) {
  rec().Record(seenOf(what, c, g, a, language, keys));
  Recorder& r = rec();
  DmiId nested = 0;
  {
    std::lock_guard<std::mutex> l(r.mu);
    if (r.nestedFor == c) nested = r.nested;
  }
  if (nested != 0) {
    DmiDataUnion* v = nullptr;
    const uint32_t st = DmiGetAttribute(r.nestedHandle, nested, kValues, 4, nullptr, &v);
    std::lock_guard<std::mutex> l(r.mu);
    r.nestedStatus = st;
    r.nestedValue = v != nullptr ? shown(*v) : "";
    DmiFreeDataUnion(v, nullptr);
  }
  uint32_t st = 0;
  Recorder::Answer answer;
  {
    std::lock_guard<std::mutex> l(r.mu);
    st = r.status;
    answer = r.answer;
  }
  if (st == 0 && g == kRows) {
    // The table's rows, as the fixture's database holds them: get the row
    // of the keys, get-next the one after them (the first without).
    const int32_t key = keys != nullptr && keys->size == 1 ? keys->list[0].data.value.integer : 0;
    const int32_t row = std::strcmp(what, "get") == 0 ? key : key + 1;
    if (row < 1 || row > static_cast<int32_t>(std::size(kTableNames))) {
      rec().Returned();
      return kStatusRowNotFound;
    }
    *data = DmiNewAttributeData(nullptr, nullptr);
    (*data)->id = a;
    (*data)->data.type = a == 1 ? kDmiTypeInteger : kDmiTypeDisplayString;
    if (a == 1) {
      (*data)->data.value.integer = row;
    } else {
      (*data)->data.value.str = DmiNewString(kTableNames[row - 1], nullptr, nullptr);
    }
  } else if (st == 0) {
    *data = canonical(a, typeOf(a));
    switch (answer) {
      case Recorder::Answer::kNull:
        DmiFreeAttributeData(*data, nullptr);
        *data = nullptr;
        break;
      case Recorder::Answer::kOtherId: (*data)->id = a + 1; break;
      case Recorder::Answer::kOtherType:
        DmiFreeAttributeData(*data, nullptr);
        *data = canonical(a, kDmiTypeGauge == typeOf(a) ? kDmiTypeCounter : kDmiTypeGauge);
        break;
      case Recorder::Answer::kHuge: {
        DmiFreeAttributeData(*data, nullptr);
        const std::string big(70000, 'x');
        *data = DmiNewAttributeData(nullptr, nullptr);
        (*data)->id = a;
        (*data)->data.type = kDmiTypeDisplayString;
        (*data)->data.value.str = DmiNewString(big.c_str(), nullptr, nullptr);
        break;
      }
      case Recorder::Answer::kValue: break;
    }
  }
  rec().Returned();
  return st;
}
uint32_t onGet(DmiId c, DmiId g, DmiId a, DmiString* l, DmiAttributeValues* k,
               DmiAttributeData** d) {
  return answerGet("get", c, g, a, l, k, d);
}
uint32_t onGetNext(DmiId c, DmiId g, DmiId a, DmiString* l, DmiAttributeValues* k,
                   DmiAttributeData** d) {
  return answerGet("get-next", c, g, a, l, k, d);
}
uint32_t onSet(DmiId c, DmiId g, DmiId a, DmiString* l, DmiAttributeValues* k,
               DmiAttributeData* d) {
  Seen s = seenOf("set", c, g, a, l, k);
  s.value = d == nullptr ? "<null>" : std::to_string(d->id) + "=" + std::to_string(d->data.type) +
                                          ":" + shown(d->data);
  rec().Record(std::move(s));
  rec().Returned();
  std::lock_guard<std::mutex> g2(rec().mu);
  return rec().status;
}
uint32_t onReserve(DmiId c, DmiId g, DmiId a, DmiString* l, DmiAttributeValues* k) {
  rec().Record(seenOf("reserve", c, g, a, l, k));
  rec().Returned();
  return 0;
}
uint32_t onRelease(DmiId c, DmiId g, DmiId a, DmiString* l, DmiAttributeValues* k) {
  rec().Record(seenOf("release", c, g, a, l, k));
  rec().Returned();
  return 0;
}
uint32_t onRow(const char* what, DmiRowData* row, uint32_t status) {
  Seen s = seenOf(what, row->compId, row->groupId, 0, nullptr, row->keyList);
  for (uint32_t i = 0; row->values != nullptr && i < row->values->size; ++i)
    s.value += keyText(row->values->list[i]) + " ";
  rec().Record(std::move(s));
  rec().Returned();
  return status;
}
uint32_t onAddRow(DmiRowData* row) { return onRow("add-row", row, 0); }
uint32_t onDeleteRow(DmiRowData* row) { return onRow("delete-row", row, 0); }

DmiRegisterInfo recording(DmiId component, DmiAccessDataList* access) {
  return DmiRegisterInfo{component, onGet,    onGetNext, onReserve, onRelease,
                         onSet,     onAddRow, onDeleteRow, access};
}

class LunmarkCiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dmi = UseScratchDmiPath();
    // This service layer refuses instrumentation that overrides another.
    const std::string own = dmi + "/mifs/backup/Kestrin.mif";
    std::string mif;
    ASSERT_TRUE(platform::ReadWholeFile(own, &mif));
    const std::string refuse = "Name = \"Refuse Override Registrations\"";
    const size_t at = mif.find("Value = 0", mif.find(refuse));
    ASSERT_NE(at, std::string::npos);
    mif.replace(at, 9, "Value = 1");
    ASSERT_TRUE(platform::WriteWholeFile(own, mif.data(), mif.size()));
    kestrin_ = new KestrinProcess;
    ASSERT_TRUE(kestrin_->StartAndWait());
    for (int i = 0; i < kComponents; ++i) {
      RunResult r = dmi1("install --text " + kFixture);
      ASSERT_EQ(r.exit, 0) << r.out;
      ASSERT_EQ(std::sscanf(r.out.c_str(), "component %u", &components_[i]), 1) << r.out;
    }
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(kestrin_->Stop(), 0);
    delete kestrin_;
    kestrin_ = nullptr;
  }
  void SetUp() override {
    rec().Reset();
    ASSERT_EQ(Register(&mgmt_), 0u);
    rec().nestedHandle = mgmt_;
  }
  void TearDown() override {
    for (DmiHandle h : cis_) EXPECT_EQ(UnregisterCi(h), 0u);
    if (mgmt_ != 0) {
      EXPECT_EQ(Unregister(mgmt_), 0u);
    }
    SetCiCallbackTimeoutForTest(kLunmarkCiCallbackMs);
    Session::Get()->SetConfirmWaitForTest(kLunmarkConfirmWaitMs);
  }

  // Registers the recording instrumentation for `items` of `component`
  // (none: the whole component); kept until the test ends.
  uint32_t Instrument(DmiId component, std::vector<DmiAccessData> items, DmiRegisterInfo* info = nullptr) {
    DmiAccessDataList access{static_cast<uint32_t>(items.size()), items.data()};
    DmiRegisterInfo r = info != nullptr ? *info : recording(component, &access);
    r.accessData = items.empty() ? nullptr : &access;
    DmiHandle h = 0;
    DmiString* level = nullptr;
    const uint32_t st = RegisterCi(&r, &h, &level);
    if (st == 0) {
      EXPECT_NE(h, 0u);
      EXPECT_FALSE(text(level).empty()) << "the service layer's level";
      DmiFreeString(level, nullptr);
      cis_.push_back(h);
    } else {
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(level, nullptr);
    }
    return st;
  }
  uint32_t Get(DmiId component, DmiId attribute, std::string* value = nullptr) {
    DmiDataUnion* v = nullptr;
    const uint32_t st = DmiGetAttribute(mgmt_, component, kValues, attribute, nullptr, &v);
    if (value != nullptr) *value = v != nullptr ? shown(*v) : "";
    DmiFreeDataUnion(v, nullptr);
    return st;
  }
  // A get once the component is free: its last callback returned, but the
  // worker may not have given the component back yet (0x10002 till then).
  uint32_t GetOnceFree(DmiId component, DmiId attribute, std::string* value) {
    const auto until = Clock::now() + kWaitBound;
    uint32_t st = kStatusBusy;
    while (st == kStatusBusy && Clock::now() < until) {
      st = Get(component, attribute, value);
      if (st == kStatusBusy) platform::SleepMs(kPollMs);
    }
    return st;
  }

  static KestrinProcess* kestrin_;
  static DmiId components_[kComponents];
  DmiHandle mgmt_ = 0;
  std::vector<DmiHandle> cis_;
};
KestrinProcess* LunmarkCiTest::kestrin_ = nullptr;
DmiId LunmarkCiTest::components_[kComponents] = {};

// Every type got through dmi1 prints as the database's own value prints,
// and every set reaches the callback with its attribute's type.
TEST_F(LunmarkCiTest, Dmi1GetsAndSetsOfEveryTypeReachTheCallbacks) {
  const DmiId c = components_[0];
  std::map<DmiId, std::string> fromDb;
  for (const TypeCase& t : kTypes) {
    const std::string id = std::to_string(t.attribute);
    ASSERT_EQ(dmi1("set " + std::to_string(c) + " 2 " + id + " " + t.dmi1).exit, 0) << t.dmi1;
    RunResult r = dmi1("get " + std::to_string(c) + " 2 " + id);
    ASSERT_EQ(r.exit, 0) << r.out;
    fromDb[t.attribute] = r.out;
  }
  ASSERT_EQ(Instrument(c, {{kValues, 0}}), 0u);
  for (const TypeCase& t : kTypes) {
    SCOPED_TRACE(t.dmi1);
    const std::string id = std::to_string(t.attribute);
    RunResult r = dmi1("get " + std::to_string(c) + " 2 " + id);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, fromDb[t.attribute]) << "as the database's value prints";
    EXPECT_EQ(dmi1("set " + std::to_string(c) + " 2 " + id + " " + t.dmi1).exit, 0);
  }
  const std::vector<Seen> calls = rec().Calls();
  ASSERT_EQ(calls.size(), 2 * std::size(kTypes));
  for (size_t i = 0; i < std::size(kTypes); ++i) {
    const TypeCase& t = kTypes[i];
    const Seen& get = calls[2 * i];
    const Seen& set = calls[2 * i + 1];
    EXPECT_EQ(get.what, "get");
    EXPECT_EQ(get.component, c);
    EXPECT_EQ(get.group, kValues);
    EXPECT_EQ(get.attribute, t.attribute);
    EXPECT_TRUE(get.keys.empty());
    EXPECT_EQ(set.what, "set");
    EXPECT_EQ(set.attribute, t.attribute);
    DmiAttributeData* want = canonical(t.attribute, t.type);
    EXPECT_EQ(set.value, keyText(*want)) << "the value with its attribute's type";
    DmiFreeAttributeData(want, nullptr);
  }
}

// Through the library's own management calls: the language goes with the
// call, a set in reserve and release mode reaches those callbacks, and the
// value read is the callback's.
TEST_F(LunmarkCiTest, LanguageReserveAndReleaseThroughTheLibrary) {
  const DmiId c = components_[1];
  ASSERT_EQ(Instrument(c, {}), 0u) << "a null list serves the whole component";
  DmiString language{16, const_cast<char*>("en|US|iso8859-1")};
  ASSERT_EQ(DmiSetConfig(mgmt_, &language), 0u);
  std::string v;
  ASSERT_EQ(Get(c, 7, &v), 0u);
  EXPECT_EQ(v, "display");
  DmiDataUnion value{};
  value.type = kDmiTypeInteger;
  value.value.integer = -44;
  EXPECT_EQ(DmiSetAttribute(mgmt_, c, kValues, 4, nullptr, kDmiReserve, &value), 0u);
  EXPECT_EQ(DmiSetAttribute(mgmt_, c, kValues, 4, nullptr, kDmiRelease, &value), 0u);
  const std::vector<Seen> calls = rec().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].language, "en|US|iso8859-1");
  EXPECT_EQ(calls[1].what, "reserve");
  EXPECT_EQ(calls[1].attribute, 4u);
  EXPECT_EQ(calls[2].what, "release");
}

// The table: a whole walk through get-next prints as the database's rows
// print, a row read by its keys (0x304) gets them, and rows added and
// deleted reach the callbacks with the keys and values of the request.
TEST_F(LunmarkCiTest, RowReadsWalksAndRowChanges) {
  const DmiId c = components_[2];
  const std::string cg = std::to_string(c) + " 3";
  RunResult fromDb = dmi1("rows " + cg);
  ASSERT_EQ(fromDb.exit, 0) << fromDb.out;
  ASSERT_EQ(Instrument(c, {{kRows, 0}}), 0u);
  RunResult rows = dmi1("rows " + cg);
  EXPECT_EQ(rows.exit, 0);
  // Each row as the database's prints. (The service layer asks for a key
  // an instrumentation serves as one more value, which the row then also
  // lists: "row 1=1 : 1=1 1=1 2=...". That is its own doing.)
  const std::vector<std::string> want = lines(fromDb.out), walked = lines(rows.out);
  ASSERT_EQ(walked.size(), want.size()) << rows.out;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string head = want[i].substr(0, want[i].find(':') + 1);
    EXPECT_EQ(walked[i].rfind(head, 0), 0u) << walked[i];
    EXPECT_NE(walked[i].find(want[i].substr(want[i].rfind(" "))), std::string::npos) << walked[i];
  }
  std::vector<Seen> calls = rec().Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].what, "get-next");
  EXPECT_TRUE(calls[0].keys.empty()) << "the first row: no keys";
  EXPECT_EQ(calls.back().keys, std::vector<std::string>{"1=5:3"}) << "after the last row";
  for (const Seen& seen : calls) {
    EXPECT_EQ(seen.what, "get-next");
    EXPECT_EQ(seen.group, kRows);
  }

  rec().Reset();
  DmiAttributeData key{1, {}};
  key.data.type = kDmiTypeInteger;
  key.data.value.integer = 2;
  DmiAttributeValues keys{1, &key};
  DmiRowRequest one{c, kRows, kDmiRequestUnique, &keys, nullptr};
  DmiMultiRowRequest request{1, &one};
  DmiMultiRowData* got = nullptr;
  ASSERT_EQ(DmiGetMultiple(mgmt_, &request, &got), 0u);
  ASSERT_EQ(got->size, 1u);
  ASSERT_NE(got->list[0].values, nullptr);
  ASSERT_EQ(got->list[0].values->size, 2u);
  EXPECT_EQ(shown(got->list[0].values->list[1].data), "two");
  DmiFreeMultiRowData(got, nullptr);
  calls = rec().Calls();
  ASSERT_FALSE(calls.empty());
  for (const Seen& seen : calls) {
    EXPECT_EQ(seen.what, "get");
    EXPECT_EQ(seen.keys, std::vector<std::string>{"1=5:2"});
  }

  rec().Reset();
  RunResult add = dmi1("add-row " + cg + " --key 1=integer:9 --value 2=string:nine");
  EXPECT_EQ(add.exit, 0) << add.out;
  RunResult del = dmi1("delete-row " + cg + " --key 1=integer:9");
  EXPECT_EQ(del.exit, 0) << del.out;
  calls = rec().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "add-row");
  EXPECT_EQ(calls[0].keys, std::vector<std::string>{"1=5:9"});
  EXPECT_EQ(calls[0].value, "2=8:nine ");
  EXPECT_EQ(calls[1].what, "delete-row");
  EXPECT_EQ(calls[1].keys, std::vector<std::string>{"1=5:9"});
}

// Missing callbacks and bad answers, as a table of cases.
TEST_F(LunmarkCiTest, MissingCallbacksAndBadAnswers) {
  const DmiId c = components_[3];
  DmiRegisterInfo none{c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(Instrument(c, {}, &none), 0u);
  std::string v;
  EXPECT_EQ(Get(c, 4, &v), 269u) << "no get";
  DmiDataUnion value{};
  value.type = kDmiTypeInteger;
  EXPECT_EQ(DmiSetAttribute(mgmt_, c, kValues, 4, nullptr, kDmiSet, &value), 262u) << "no set";
  EXPECT_EQ(DmiSetAttribute(mgmt_, c, kValues, 4, nullptr, kDmiReserve, &value), 0u);
  const std::string cg = std::to_string(c) + " 3";
  EXPECT_NE(dmi1("add-row " + cg + " --key 1=integer:9 --value 2=string:x").out.find("(539)"),
            std::string::npos);
  EXPECT_NE(dmi1("delete-row " + cg + " --key 1=integer:1").out.find("(540)"), std::string::npos);
  ASSERT_EQ(UnregisterCi(cis_.back()), 0u);
  cis_.pop_back();
  EXPECT_EQ(UnregisterCi(12345), kStatusIllegalHandle);

  ASSERT_EQ(Instrument(c, {{kValues, 0}}), 0u);
  struct Case {
    Recorder::Answer answer;
    uint32_t status;
    uint32_t want;
  };
  const Case cases[] = {
      {Recorder::Answer::kNull, 0, kStatusGetError},
      {Recorder::Answer::kOtherId, 0, kStatusGetError},
      {Recorder::Answer::kOtherType, 0, kStatusGetError},
      {Recorder::Answer::kValue, 0x10A, 0x10A},
  };
  for (const Case& k : cases) {
    {
      std::lock_guard<std::mutex> g(rec().mu);
      rec().answer = k.answer;
      rec().status = k.status;
    }
    EXPECT_EQ(Get(c, 4), k.want) << static_cast<int>(k.answer);
  }
  // Larger than the free space: the buffer-full answer, which the
  // library's get grows its buffer for until the value fits.
  {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().answer = Recorder::Answer::kHuge;
    rec().status = 0;
  }
  RunResult r = dmi1("get " + std::to_string(c) + " 2 7");
  EXPECT_NE(r.out.find("(512)"), std::string::npos) << r.out;
}

// 258 for a component that is not there, 256 for an attribute its group
// lacks, 523 for an override (this service layer refuses them), 513 for
// null arguments.
TEST_F(LunmarkCiTest, RegistrationErrors) {
  EXPECT_EQ(Instrument(99999, {}), 258u);
  EXPECT_EQ(Instrument(components_[4], {{kValues, 77}}), 256u);
  ASSERT_EQ(Instrument(components_[4], {{kValues, 0}}), 0u);
  EXPECT_EQ(Instrument(components_[4], {{kValues, 4}}), 523u) << "an override, refused";
  DmiHandle h = 0;
  DmiString* level = nullptr;
  EXPECT_EQ(RegisterCi(nullptr, &h, &level), kStatusBadArgument);
  DmiRegisterInfo info = recording(components_[4], nullptr);
  EXPECT_EQ(RegisterCi(&info, nullptr, &level), kStatusBadArgument);
  EXPECT_EQ(RegisterCi(&info, &h, nullptr), kStatusBadArgument);
  DmiAccessDataList broken{2, nullptr};
  info.accessData = &broken;
  EXPECT_EQ(RegisterCi(&info, &h, &level), kStatusBadArgument);
}

// A callback that reads another component through the same library gets
// its answer: the callback does not run on the receiver.
TEST_F(LunmarkCiTest, ACallbackCallsBackIntoDmi) {
  const DmiId c = components_[4];
  ASSERT_EQ(Instrument(c, {{kValues, 0}}), 0u);
  ASSERT_EQ(dmi1("set " + std::to_string(components_[5]) + " 2 4 integer:321").exit, 0);
  {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().nestedFor = c;
    rec().nested = components_[5];
  }
  RunResult r = dmi1("get " + std::to_string(c) + " 2 4");
  EXPECT_EQ(r.exit, 0) << r.out;
  std::lock_guard<std::mutex> g(rec().mu);
  EXPECT_EQ(rec().nestedStatus, 0u);
  EXPECT_EQ(rec().nestedValue, "321");
}

// A callback that has not returned holds back only its own component; one
// that never returns is answered with 0x6081 after the time-out, its
// component stays busy (0x10002, not a second time-out) until it returns,
// and the others are served. What is checked is what was answered while
// the callback was still held, never how long anything took.
TEST_F(LunmarkCiTest, SlowAndStuckCallbacks) {
  const DmiId slow = components_[5], other = components_[6];
  ASSERT_EQ(Instrument(slow, {{kValues, 0}}), 0u);
  {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().hold[slow] = true;
  }
  auto held = std::async(std::launch::async, [&] { return dmi1("get " + std::to_string(slow) + " 2 4"); });
  ASSERT_TRUE(rec().WaitRunning(1));
  EXPECT_EQ(dmi1("get " + std::to_string(other) + " 2 4").exit, 0);
  {
    std::lock_guard<std::mutex> g(rec().mu);
    EXPECT_EQ(rec().returned, 0) << "the other component was served only once the slow one returned";
  }
  rec().Release(slow);
  EXPECT_EQ(held.get().exit, 0);
  ASSERT_TRUE(rec().WaitReturned(1));

  constexpr uint32_t kShortMs = 3000;
  SetCiCallbackTimeoutForTest(kShortMs);
  {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().hold[slow] = true;
  }
  RunResult stuck = dmi1("get " + std::to_string(slow) + " 2 4");
  EXPECT_NE(stuck.out.find("(24705)"), std::string::npos) << stuck.out;
  RunResult busy = dmi1("get " + std::to_string(slow) + " 2 4");
  EXPECT_NE(busy.out.find("(65538)"), std::string::npos) << busy.out;
  EXPECT_EQ(dmi1("get " + std::to_string(other) + " 2 4").exit, 0);
  {
    std::lock_guard<std::mutex> g(rec().mu);
    EXPECT_EQ(rec().returned, 1) << "the stuck callback returned before it was released";
  }
  rec().Release(slow);
  ASSERT_TRUE(rec().WaitReturned(2));
  // Its late value was dropped; the next call is served.
  std::string v;
  EXPECT_EQ(GetOnceFree(slow, 4, &v), 0u);
  EXPECT_EQ(v, "-44");
}

// A command cancelled during its call (the library's own confirm wait
// ends and sends 0x102): the late answer is not taken, but the call is
// answered, so the component serves the next call.
TEST_F(LunmarkCiTest, ACancelledCallDropsItsAnswer) {
  constexpr uint32_t kSecondGetWaitMs = 10000;
  const DmiId c = components_[6];
  ASSERT_EQ(Instrument(c, {{kValues, 0}}), 0u);
  {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().delayMs[c] = 1500;
  }
  Session::Get()->SetConfirmWaitForTest(300);
  EXPECT_EQ(Get(c, 4), kStatusTimedOut);
  Session::Get()->SetConfirmWaitForTest(kLunmarkConfirmWaitMs);
  ASSERT_TRUE(rec().WaitReturned(1));
  {
    std::lock_guard<std::mutex> g(rec().mu);
    rec().delayMs[c] = 0;
  }
  // Were the late answer not sent, the service layer would keep the call
  // open and this get would wait for ever.
  Session::Get()->SetConfirmWaitForTest(kSecondGetWaitMs);
  std::string v;
  EXPECT_EQ(GetOnceFree(c, 7, &v), 0u);
  EXPECT_EQ(v, "display");
}

// Eight components served at once from eight caller threads, some
// callbacks slow: each caller gets its own component's answer.
TEST_F(LunmarkCiTest, EightComponentsAtOnce) {
  constexpr int kCallers = 8;
  constexpr int kRounds = 5;
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_EQ(Instrument(components_[1 + i], {{kValues, 0}}), 0u);
    std::lock_guard<std::mutex> g(rec().mu);
    rec().delayMs[components_[1 + i]] = i % 3 == 0 ? 200 : 0;
  }
  std::vector<std::future<int>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      int ok = 0;
      DmiHandle h = 0;
      if (Register(&h) != 0) return -1;
      for (int k = 0; k < kRounds; ++k) {
        DmiDataUnion* v = nullptr;
        uint32_t st = DmiGetAttribute(h, components_[1 + i], kValues, 1 + (k % 8), nullptr, &v);
        // Every worker busy: the call is refused at once, and may go again.
        while (st == kStatusTimedOut) {
          platform::SleepMs(kPollMs);
          st = DmiGetAttribute(h, components_[1 + i], kValues, 1 + (k % 8), nullptr, &v);
        }
        if (st == 0 && v->type == typeOf(1 + (k % 8))) ++ok;
        DmiFreeDataUnion(v, nullptr);
      }
      (void)Unregister(h);
      return ok;
    }));
  }
  for (auto& f : callers) EXPECT_EQ(f.get(), kRounds);
}

// Forged calls into the library's client area: a token of no
// registration, a component of another registration, an attribute it
// does not serve, offsets past the block. None reaches a callback; the
// library goes on serving.
TEST_F(LunmarkCiTest, ForgedCallsReachNoCallback) {
  const DmiId c = components_[7];
  ASSERT_EQ(Instrument(c, {{kValues, 0}}), 0u);
  const uint64_t refusedBefore = RefusedCiCalls();
  std::vector<std::vector<uint8_t>> forged;
  forged.push_back(CiAccessGet(0xBAD, c, kValues, 4));             // no registration's token
  forged.push_back(CiAccessGet(cis_.back(), components_[8], kValues, 4));  // another component
  forged.push_back(CiAccessGet(cis_.back(), c, kRows, 2));          // a group it does not serve
  std::vector<uint8_t> past = CiAccessGet(cis_.back(), c, kValues, 4);
  bytes::Put32(past.data() + shm::kMsgOffBlock + 48, 90);       // the request crosses the end
  forged.push_back(past);
  std::vector<uint8_t> keys = CiAccessGet(cis_.back(), c, kValues, 4);
  bytes::Put32(keys.data() + shm::kMsgOffBlock + 72, 0x7FFFFFFF);  // keys past the block
  forged.push_back(keys);
  std::vector<uint8_t> lying = CiAccessGet(cis_.back(), c, kValues, 4);
  bytes::Put32(lying.data() + shm::kHdrOff48, 0xFFFFFF00);      // a confirm area past the message
  forged.push_back(lying);
  std::vector<uint8_t> tooShort = CiAccessGet(cis_.back(), c, kValues, 4);
  tooShort.resize(20);
  forged.push_back(tooShort);
  // What the receiver does with a message taken from the client area.
  for (size_t i = 0; i < forged.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(OnCiAccessForTest(std::move(forged[i])), kStatusBusy);
  }
  EXPECT_EQ(RefusedCiCalls() - refusedBefore, forged.size());
  EXPECT_TRUE(rec().Calls().empty());
  std::string v;
  EXPECT_EQ(Get(c, 4, &v), 0u);
  EXPECT_EQ(v, "-44");
}

// `dmi2 instrument C 2 ARGS...` in a process of its own, its output
// read line by line.
struct InstrumentProcess {
  pid_t pid = -1;
  FILE* out = nullptr;
  InstrumentProcess(const std::string& component, std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      const std::string tool = platform::ProgramDirectory() + "/dmi2";
      std::vector<std::string> all = {tool, "instrument", component, "2"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
  }
  ~InstrumentProcess() {
    if (out != nullptr) std::fclose(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  }
  InstrumentProcess(const InstrumentProcess&) = delete;
  InstrumentProcess& operator=(const InstrumentProcess&) = delete;
  std::string Line() {
    char line[256] = {};
    return out != nullptr && std::fgets(line, sizeof line, out) != nullptr ? line : "";
  }
  // Sends `sig` and reaps it: its exit status, or -1 for a signal's end.
  int End(int sig) {
    ::kill(pid, sig);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// `dmi2 instrument` in a process of its own serves a DMI 2.0 program of
// another process (the mapper's road) and dmi1; SIGTERM unregisters it.
// Killed during a call, the waiting command ends with 0x10003 and the
// attribute is answered from the database again.
TEST_F(LunmarkCiTest, AnInstrumentationProcessServesAndDies) {
  const DmiId c = components_[8];
  const std::string cs = std::to_string(c);
  ASSERT_EQ(dmi1("set " + cs + " 2 4 integer:5").exit, 0);
  {
    InstrumentProcess ci(cs, {"--value", "4=integer:77", "--value", "7=string:seven"});
    ASSERT_EQ(ci.Line(), "registered\n");
    RunResult get = kestrin_test::dmi2("get " + cs + " 2 4");
    EXPECT_EQ(get.exit, 0) << get.out;
    EXPECT_NE(get.out.find("77"), std::string::npos) << get.out;
    EXPECT_EQ(ci.Line(), "get " + cs + " 2 4 -> 77\n");
    EXPECT_EQ(kestrin_test::dmi2("set " + cs + " 2 4 integer:78").exit, 0);
    EXPECT_EQ(ci.Line(), "set " + cs + " 2 4 = 78\n");
    EXPECT_NE(dmi1("get " + cs + " 2 3").out.find("(256)"), std::string::npos)
        << "an attribute it does not list";
    EXPECT_EQ(dmi1("get " + cs + " 2 4").out, kestrin_test::dmi1("get " + cs + " 2 4").out);
    EXPECT_EQ(ci.Line(), "get " + cs + " 2 4 -> 78\n");
    EXPECT_EQ(ci.End(SIGTERM), 0);
    RunResult after = dmi1("get " + cs + " 2 4");
    EXPECT_NE(after.out.find(" 5"), std::string::npos) << "from the database again: " << after.out;
  }
  InstrumentProcess slow(cs, {"--value", "4=integer:77", "--delay-ms", "20000"});
  ASSERT_EQ(slow.Line(), "registered\n");
  auto held = std::async(std::launch::async, [&] { return dmi1("get " + cs + " 2 4"); });
  platform::SleepMs(kCallArrivesMs);
  EXPECT_EQ(slow.End(SIGKILL), -1);
  RunResult ended = held.get();
  EXPECT_NE(ended.out.find("(65539)"), std::string::npos) << ended.out;
  RunResult after = dmi1("get " + cs + " 2 4");
  EXPECT_NE(after.out.find(" 5"), std::string::npos) << "from the database again: " << after.out;
}

// Last: Kestrin killed and started again. The registrations are made
// again without the program acting (the library tries again every second),
// under the same handles, within two of the library's looks of Kestrin
// taking commands; one whose component was uninstalled since is dropped,
// and its unregistration gives 0.
TEST_F(LunmarkCiTest, ZzRegistrationsComeBackAfterARestart) {
  const DmiId kept = components_[0];
  RunResult installed = dmi1("install --text " + kFixture);
  DmiId gone = 0;
  ASSERT_EQ(std::sscanf(installed.out.c_str(), "component %u", &gone), 1) << installed.out;
  ASSERT_EQ(Instrument(kept, {{kValues, 0}}), 0u);
  ASSERT_EQ(Instrument(gone, {{kValues, 0}}), 0u);
  const DmiHandle goneHandle = cis_.back();
  cis_.pop_back();
  ASSERT_EQ(dmi1("uninstall " + std::to_string(gone)).exit, 0);
  kestrin_->Kill();
  ASSERT_TRUE(kestrin_->StartAndWait());
  const uint64_t looksBefore = CiSupervisorLooksForTest();
  const auto restarted = Clock::now();
  rec().Reset();
  bool served = false;
  while (!served && Clock::now() - restarted < kWaitBound) {
    (void)dmi1("get " + std::to_string(kept) + " 2 4");
    served = !rec().Calls().empty();
  }
  ASSERT_TRUE(served);
  // Counted in looks, not by the clock: the one under way when Kestrin
  // came, then the next.
  EXPECT_LE(CiRemadeAtLookForTest(), looksBefore + 1) << "looks before: " << looksBefore;
  EXPECT_EQ(UnregisterCi(goneHandle), 0u) << "dropped";
  EXPECT_EQ(UnregisterCi(goneHandle), kStatusIllegalHandle);
}

}  // namespace
