// The core object with fakes of the DMI side over a small repository of
// the WMI stand-in, with short timings: its start-up and its failures, the
// request channels under load, abandoned requests, the event thread and
// the orderly stop.
#include "mapper/core/sarnow_pro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapper/core/mapper_timings.h"
#include "platform/com/com_runtime.h"
#include "tests/mapper/wmi/wmi_side_fixture.h"

namespace {

using mappertest::FakeDmiMA;
using mappertest::FakeTranslation;

// What the fakes did, in order.
struct Trail {
  // Steps arrive from the worker, the event thread and test threads, so every access takes mu.
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(const std::string& step) {
    std::lock_guard<std::mutex> lock(mu);
    steps.push_back(step);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    // Take empties the trail, so each later check sees only new steps.
    return std::exchange(steps, {});
  }
  // Index of the first `step`, or -1.
  int IndexOf(const std::string& step) {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i] == step) return static_cast<int>(i);
    }
    return -1;
  }
};

// A gate a fake waits at while it is closed.
struct Gate {
  // Starts open. Tests Reset it to hold a fake, and it stays open once Set, so later passes also
  // go through.
  platform::Event open{true, true};
  // Tests poll this count to know that a fake is parked inside Pass.
  std::atomic<int> waiting{0};
  void Pass() {
    ++waiting;
    (void)open.Wait(platform::kInfinite);
    --waiting;
  }
};

// Logs registration, inhibits and hotwire changes to the trail. It delegates the rest to the
// shared FakeDmiMA, whose counters (registerCalls, activations, reconciles, inhibits) the tests
// read.
class TrailDmiMA final : public CDmiMA {
 public:
  explicit TrailDmiMA(Trail* trail, FakeDmiMA* state) : trail_(trail), state_(state) {}
  const char* GetTypeName() const override { return "CDmiMA"; }
  uint32_t GetAttributeTypeByClass(const CDmiStringValue& c, uint32_t a) override { return 0; }
  DmiAttributeIds* GetKeyIdsByClass(const CDmiStringValue&) override { return nullptr; }
  bool Register() override {
    trail_->Add("register");
    return state_->Register();
  }
  bool IsRegistered() override { return state_->IsRegistered(); }
  uint32_t GetOwnComponentId() override { return state_->GetOwnComponentId(); }
  void DeleteOwnComponent() override {}
  uint32_t InhibitHotwire(uint32_t c) override {
    trail_->Add("inhibit");
    return state_->InhibitHotwire(c);
  }
  uint32_t RemoveHotwireInhibit(uint32_t c) override { return state_->RemoveHotwireInhibit(c); }
  bool AddToHotwireList(uint32_t c) override {
    // The component id is part of the step, so tests compare exact sequences.
    trail_->Add("hotwire " + std::to_string(c));
    return true;
  }
  bool RemoveFromHotwireList(uint32_t c) override {
    trail_->Add("unhotwire " + std::to_string(c));
    return true;
  }
  void ClearHotwireList() override {}
  uint32_t ActivateMappedComponents(uint32_t c) override {
    trail_->Add("activate");
    return state_->ActivateMappedComponents(c);
  }
  void Reconcile() override { state_->Reconcile(); }
  bool IsKeyAttributeOfClass(const CDmiStringValue&, uint32_t) override { return false; }
  uint32_t GetAttributeAccessByClass(const CDmiStringValue&, uint32_t) override { return 0; }

 private:
  Trail* trail_;
  FakeDmiMA* state_;
};

// The callback lock is an Event: TakeCallbackLock waits up to ms for it and ReleaseCallbackLock
// sets it again.
class FakeDmiCI final : public CDmiCI {
 public:
  explicit FakeDmiCI(Trail* trail) : trail_(trail) {}
  const char* GetTypeName() const override { return "CDmiCI"; }
  void RegisterOwnComponent() override { trail_->Add("own registered"); }
  bool UnregisterByHandle(uint32_t) override { return true; }
  bool TakeCallbackLock(uint32_t ms) override {
    // The exchange lets only the first caller add the step, however many times the lock is taken.
    if (!taken_.exchange(true)) trail_->Add("first callback lock");
    return lock_.Wait(ms) == platform::kWaitObject0;
  }
  void ReleaseCallbackLock() override { lock_.Set(); }

 private:
  Trail* trail_;
  std::atomic<bool> taken_{false};
  platform::Event lock_{false, true};
};

// components maps an id to its group count, and infos holds the state of the components that have
// one. GetComponentInfo answers only for ids present in both.
class FakeBrenthal final : public Brenthal {
 public:
  explicit FakeBrenthal(Trail* trail) : trail_(trail) {}
  const char* GetTypeName() const override { return "Brenthal"; }
  uint32_t NextComponent(uint32_t c) override {
    std::lock_guard<std::mutex> lock(mu);
    // upper_bound gives the next larger id. With ids {5, 6}, NextComponent(0) is 5,
    // NextComponent(5) is 6 and NextComponent(6) is 0, which ends the walk.
    auto it = components.upper_bound(c);
    return it == components.end() ? 0 : it->first;
  }
  uint32_t NextGroup(uint32_t, uint32_t) override { return 0; }
  ComponentInfo* GetComponentInfo(uint32_t c) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = infos.find(c);
    return it == infos.end() || components.count(c) == 0 ? nullptr : &it->second;
  }
  GroupInfo* GetGroupInfo(uint32_t, uint32_t) override { return nullptr; }
  uint32_t GetGroupCount(uint32_t c) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = components.find(c);
    return it == components.end() ? 0 : static_cast<uint32_t>(it->second);
  }
  void SetComponentState(uint32_t, ComponentState) override {}
  void RemoveComponent(uint32_t c) override {
    trail_->Add("removeComponent " + std::to_string(c));
    std::lock_guard<std::mutex> lock(mu);
    components.erase(c);
  }
  void RemoveGroup(uint32_t c, uint32_t g) override {
    trail_->Add("removeGroup " + std::to_string(c) + " " + std::to_string(g));
    std::lock_guard<std::mutex> lock(mu);
    // The count never goes below 0.
    if (components.count(c) != 0 && components[c] > 0) --components[c];
  }
  void BuildKeyValues(uint32_t c, uint32_t g) override {
    // The gate is passed before mu is taken, so a parked worker does not hold the lock that tests
    // take to read the maps.
    if (gate != nullptr) gate->Pass();
    std::lock_guard<std::mutex> lock(mu);
    keyBuilds.emplace_back(c, g);
  }
  // Discovery is seen through this call, which is how the start-up test orders it before
  // activation.
  void SortAttributes() override { trail_->Add("discover"); }

  std::mutex mu;
  std::map<uint32_t, int> components;  // and how many groups each has
  std::map<uint32_t, ComponentInfo> infos;  // of those that have one
  std::vector<std::pair<uint32_t, uint32_t>> keyBuilds;
  Gate* gate = nullptr;

 private:
  Trail* trail_;
};

class FakeExtrinsic final : public CExtrinsic {
 public:
  explicit FakeExtrinsic(std::atomic<int>* handled) : handled_(handled) {}
  const char* GetTypeName() const override { return "CExtrinsic"; }
  void ProcessEvent(platform::IWbemClassObject* event) override {
    // The count rises only after the gate, so it counts finished events only.
    if (gate != nullptr) gate->Pass();
    ++*handled_;
  }
  Gate* gate = nullptr;

 private:
  std::atomic<int>* handled_;
};

std::atomic<int> gHostStops{0};
int32_t TestHostCallback(uint32_t code) {
  // Counts the host stop notices; SetUp resets the count.
  if (code == kHostStop) ++gHostStops;
  return 0;
}

// Ten disks, d0 to d9, with Label "label-i". One part, p0 with 512 sectors, is associated only
// with d0. Acme_Event has no instances and is used to make event objects.
constexpr char kMof[] = R"(
class Acme_Disk { [key] string Name; string Label; uint32 SizeMB; };
instance of Acme_Disk { Name = "d0"; Label = "label-0"; SizeMB = 1; };
instance of Acme_Disk { Name = "d1"; Label = "label-1"; SizeMB = 1; };
instance of Acme_Disk { Name = "d2"; Label = "label-2"; SizeMB = 1; };
instance of Acme_Disk { Name = "d3"; Label = "label-3"; SizeMB = 1; };
instance of Acme_Disk { Name = "d4"; Label = "label-4"; SizeMB = 1; };
instance of Acme_Disk { Name = "d5"; Label = "label-5"; SizeMB = 1; };
instance of Acme_Disk { Name = "d6"; Label = "label-6"; SizeMB = 1; };
instance of Acme_Disk { Name = "d7"; Label = "label-7"; SizeMB = 1; };
instance of Acme_Disk { Name = "d8"; Label = "label-8"; SizeMB = 1; };
instance of Acme_Disk { Name = "d9"; Label = "label-9"; SizeMB = 1; };
class Acme_Event { string Id; };
class Acme_Part { [key] string Id; uint16 Sectors; };
instance of Acme_Part { Id = "p0"; Sectors = 512; };
[Association] class Acme_DiskPart { [key] Acme_Disk ref Antecedent; [key] Acme_Part ref Dependent; };
instance of Acme_DiskPart { Antecedent = "Acme_Disk.Name=\"d0\""; Dependent = "Acme_Part.Id=\"p0\""; };
)";

template <class Pred>
bool WaitFor(Pred pred, uint32_t ms = 10000) {
  // Polls every 1 ms and returns false once ms has passed (10 s by default).
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::SleepMs(1);
  }
  return true;
}

class CoreTest : public ::testing::Test {
 protected:
  // NoStringTableTest passes false so that the scratch folder is made without the string table.
  explicit CoreTest(bool withStringTable = true) : scratch_(withStringTable) {}

  void SetUp() override {
    // Every retry, poll and settle wait is cut to 1 ms so that start-up, stop and failures finish
    // quickly.
    timings_.registerRetryMs = 1;
    timings_.discoveryStepMs = 1;
    timings_.startPollMs = 1;
    timings_.eventThreadStartMs = 1;
    timings_.threadSettleMs = 1;
    timings_.threadEndPollMs = 1;
    timings_.shutdownDelayMs = 1;
    timings_.connectRetryMs = 1;
    timings_.enumerateWaitMs = 0;
    gHostStops = 0;
    config_.logger = CEventLogger::GetInstance();
    config_.hostCallback = &TestHostCallback;
    config_.workingDirectory = platform::U16FromUtf8(scratch_.dir());
    // With no pause, discovery begins at once.
    config_.discoveryPauseSeconds = 0;
  }
  void TearDown() override {
    // Tests that already stopped through Term() are not stopped again.
    if (core_ != nullptr && !termed_) {
      EXPECT_EQ(S_OK, core_->Term());
    }
    core_.reset();
    // Defaults are restored so that short timings do not leak into other tests.
    SetMapperTimingsForTest(MapperTimings{});
  }

  CoreSetup MakeSetup() {
    CoreSetup setup;
    // The factories keep raw pointers to fakes the core owns. These are valid while core_ lives.
    setup.factories.translation = [this](const CoreObjects&) {
      auto t = std::make_unique<FakeTranslation>();
      translation_ = t.get();
      return t;
    };
    setup.factories.dmiMA = [this](const CoreObjects&) {
      return std::make_unique<TrailDmiMA>(&trail_, &dmi_);
    };
    setup.factories.dmiCI = [this](const CoreObjects&) { return std::make_unique<FakeDmiCI>(&trail_); };
    setup.factories.brenthal = [this](const CoreObjects&) {
      auto b = std::make_unique<FakeBrenthal>(&trail_);
      brenthal_ = b.get();
      return b;
    };
    setup.factories.extrinsic = [this](const CoreObjects&) {
      auto e = std::make_unique<FakeExtrinsic>(&extrinsicHandled_);
      extrinsic_ = e.get();
      return e;
    };
    // The thread whose index equals failThread_ refuses to start.
    // AnEventThreadThatCannotStartStopsTheWorkerFirst uses 1 for the event thread, and the default
    // -1 lets all threads start.
    setup.startThread = [this](int which, platform::Thread* thread, std::function<void()> body) {
      return which == failThread_ ? false : thread->Start(std::move(body));
    };
    return setup;
  }
  int32_t Start() {
    // Timings are installed before the core is made.
    SetMapperTimingsForTest(timings_);
    core_ = std::make_unique<CSarnowPro>(MakeSetup());
    return core_->Init(&config_);
  }
  int32_t Term() {
    termed_ = true;
    return core_->Term();
  }
  bool Running() {
    // The worker's activation, then the event thread's settle.
    return WaitFor([this] { return dmi_.activations.load() == 2 && dmi_.reconciles.load() == 1; });
  }
  // A get of Label of instance d<i> (the result's text, or why not).
  std::string Get(int i, uint32_t timeoutMs = platform::kInfinite,
                  RequestResult* result = nullptr, AttributeInfo* attribute = nullptr) {
    auto* name = new ValueInfo;
    (void)name->sourceNamespace.SetAnsi("root\\cimv2");
    (void)name->relativePath.SetAnsi(("Acme_Disk.Name=\"d" + std::to_string(i) + "\"").c_str());
    (void)name->sourceProperty.SetAnsi(attribute != nullptr ? "SizeMB" : "Label");
    // With an attribute, SizeMB is read through it; otherwise Label is read through label_.
    name->attribute = attribute != nullptr ? attribute : &label_;
    WorkerRequest request;
    request.command = kCmdGetValue;
    request.valueInfo = name;
    const RequestResult r = core_->SendWorkerRequest(&request, IdleRule::kGoOn, timeoutMs);
    if (result != nullptr) *result = r;
    // Any result other than kDone reads nothing from request.result.
    if (r != RequestResult::kDone) return "<not done>";
    std::string out = "<null>";
    if (request.result != nullptr && request.result->value.vt == platform::VT_BSTR) {
      out = mappertest::Utf8(request.result->value.bstrVal);
    } else if (request.result != nullptr && request.result->value.vt == platform::VT_I4) {
      out = std::to_string(request.result->value.lVal);
    }
    core_->ToolBox()->DeleteVariantInfo(request.result);
    return out;
  }
  bool PostEvent(EventKind kind) {
    auto* event = new QueuedEvent;
    event->eventObject = wmi_.NewInstance(u"Acme_Event");
    // Only a refused post leaves the event with the test to free.
    if (core_->EventQueue()->Post(kind, event)) return true;
    CEventQueue::FreeEvent(event);
    return false;
  }

  mappertest::ScratchFolder scratch_;
  mappertest::TestWmi wmi_{kMof};
  MapperTimings timings_;
  HostConfig config_;
  Trail trail_;
  // core_ is declared last, so it is destroyed first, while trail_, dmi_ and the counters its
  // fakes point at still exist.
  FakeDmiMA dmi_;
  AttributeInfo label_;
  FakeTranslation* translation_ = nullptr;
  FakeBrenthal* brenthal_ = nullptr;
  FakeExtrinsic* extrinsic_ = nullptr;
  std::atomic<int> extrinsicHandled_{0};
  int failThread_ = -1;
  bool termed_ = false;
  std::unique_ptr<CSarnowPro> core_;
};

// ---- Start-up -------------------------------------------------------------------

TEST_F(CoreTest, StartsUpDiscoversAndActivatesThenTheEventThreadRuns) {
  // At this level the event thread writes its start and end lines to the log.
  config_.loggingLevel = kTraceEventThread;
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  ASSERT_TRUE(WaitFor([this] {
    return scratch_.Log().find("Event Thread Initialize\n") != std::string::npos;
  }));
  // Registration comes before the mapper's own component is registered, and both come before the
  // callback lock and discovery. Discovery comes before activation.
  EXPECT_LT(trail_.IndexOf("register"), trail_.IndexOf("own registered"));
  EXPECT_LT(trail_.IndexOf("own registered"), trail_.IndexOf("first callback lock"));
  EXPECT_LT(trail_.IndexOf("own registered"), trail_.IndexOf("discover"));
  EXPECT_LT(trail_.IndexOf("discover"), trail_.IndexOf("activate"));
  // The build banner, message 1, opens the log at position 0.
  EXPECT_EQ(0u, scratch_.Log().find(std::string("1: Tyvane(tm) To DMI Mapper build 1.1.16.108\n\n")))
      << scratch_.Log();
  EXPECT_EQ(S_OK, Term());
  const std::string log = scratch_.Log();
  EXPECT_NE(std::string::npos, log.find("End EvtThreadProc main loop\nEvtThreadProc terminated\n"));
  // An orderly Term never sends the host a stop.
  EXPECT_EQ(0, gHostStops.load());
  EXPECT_EQ(nullptr, CSarnowPro::Instance());
}

class NoStringTableTest : public CoreTest {
 protected:
  NoStringTableTest() : CoreTest(false) {}
};

TEST_F(NoStringTableTest, AMissingStringTableStopsTheMapper) {
  ASSERT_EQ(S_OK, Start());
  // Without the string table the mapper stops before any registration is tried.
  ASSERT_TRUE(WaitFor([] { return gHostStops.load() == 1; }));
  EXPECT_NE(std::string::npos,
            scratch_.Log().find("1002: Cannot get access to string DLL. Shutting down.\n"));
  EXPECT_EQ(0, dmi_.registerCalls.load());
  EXPECT_EQ(S_OK, Term());
}

TEST_F(CoreTest, TenFailedRegistrationsStopTheMapper) {
  // Registration fails 10 times, each logged, and the shutdown message comes after the last of
  // them, with no activation.
  dmi_.registerWorks = false;
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(WaitFor([] { return gHostStops.load() == 1; }));
  EXPECT_EQ(10, dmi_.registerCalls.load());
  EXPECT_EQ(10, scratch_.Count("DMI Service Provider not responding...\n"));
  const std::string log = scratch_.Log();
  EXPECT_LT(log.rfind("DMI Service Provider not responding...\n"),
            log.find("Can not access Tessaly component. Shutting down.\n"));
  EXPECT_EQ(0, dmi_.activations.load());
  EXPECT_EQ(S_OK, Term());
}

TEST_F(CoreTest, WmiThatCannotBeReachedStopsTheMapper) {
  // The injected failure is lifted right after the stop, so the rest of the test and later tests
  // can create instances again.
  platform::CoSetFaultForTest(platform::ComCall::kCreateInstance, platform::E_FAIL);
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(WaitFor([] { return gHostStops.load() == 1; }));
  platform::CoSetFaultForTest(platform::ComCall::kCreateInstance, platform::S_OK);
  EXPECT_NE(std::string::npos,
            scratch_.Log().find("\n\nFatal Error!!! CoCreateInstance() failed. Error Code:  "));
  EXPECT_EQ(0, dmi_.activations.load());
  EXPECT_EQ(S_OK, Term());
}

TEST_F(CoreTest, AGetDuringTheDiscoveryPauseCompletesAfterTheActivation) {
  // During a 300-second pause nothing is activated. The get still returns the label, and the
  // activation count is 1 afterwards.
  config_.discoveryPauseSeconds = 300;
  timings_.discoveryStepMs = 1;
  ASSERT_EQ(S_OK, Start());
  EXPECT_EQ(0, dmi_.activations.load());
  EXPECT_EQ("label-3", Get(3));
  EXPECT_EQ(1, dmi_.activations.load());
}

TEST_F(CoreTest, AStopWhileStartingEndsTheStartUpAtOnce) {
  dmi_.registerWorks = false;
  // A 10-minute retry means only RequestStop can end Init in time. The stopper fires after the
  // first attempt, and the 20-second bound shows that Init did not sit out a retry. Neither 1000
  // nor 1001 is logged.
  timings_.registerRetryMs = 600000;
  std::thread stopper([this] {
    ASSERT_TRUE(WaitFor([this] { return dmi_.registerCalls.load() >= 1; }));
    core_->RequestStop();
  });
  SetMapperTimingsForTest(timings_);
  core_ = std::make_unique<CSarnowPro>(MakeSetup());
  const auto start = std::chrono::steady_clock::now();
  (void)core_->Init(&config_);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(S_OK, Term());
  EXPECT_EQ(std::string::npos, scratch_.Log().find("1000:"));
  EXPECT_EQ(std::string::npos, scratch_.Log().find("1001:"));
}

std::mutex gNoticeMutex;
std::string gNotice;

// The core calls this from its own thread, so it writes under the mutex.
void RecordNotice(const std::string& words) {
  std::lock_guard<std::mutex> hold(gNoticeMutex);
  gNotice = words;
}

// The first try the service provider does not answer is told at once, with
// how long the start will go on trying, not only when the tries run out.
TEST_F(CoreTest, AServiceProviderThatDoesNotAnswerIsToldAtTheFirstTry) {
  dmi_.registerWorks = false;
  timings_.registerRetryMs = 600000;
  config_.startNotice = &RecordNotice;
  RecordNotice("");
  // 600 s comes from registerRetryMs 600000. 10 tries is the same count that
  // TenFailedRegistrationsStopTheMapper sees.
  const std::string want =
      "waiting for the DMI service provider, which did not answer: 10 tries, one every 600 s";
  std::thread stopper([this] {
    EXPECT_TRUE(WaitFor([] {
      std::lock_guard<std::mutex> hold(gNoticeMutex);
      return !gNotice.empty();
    }));
    core_->RequestStop();
  });
  SetMapperTimingsForTest(timings_);
  core_ = std::make_unique<CSarnowPro>(MakeSetup());
  (void)core_->Init(&config_);
  stopper.join();
  EXPECT_EQ(S_OK, Term());
  {
    std::lock_guard<std::mutex> hold(gNoticeMutex);
    EXPECT_EQ(want, gNotice);
  }
  EXPECT_NE(std::string::npos, scratch_.Log().find(want)) << scratch_.Log();
}

TEST_F(CoreTest, TheViewObjectsLiveFromTheStartToTheStop) {
  ASSERT_EQ(S_OK, Start());
  EXPECT_NE(nullptr, core_->ViewInfo());
  EXPECT_NE(nullptr, core_->AssociationPath());
  EXPECT_NE(nullptr, core_->EventList());
  EXPECT_EQ(S_OK, Term());
  EXPECT_EQ(nullptr, core_->ViewInfo());
  EXPECT_EQ(nullptr, core_->AssociationPath());
  EXPECT_EQ(nullptr, core_->EventList());
}

TEST_F(CoreTest, AUnitTranslationReadsTheFirstAssociatedInstance) {
  CDmiStringValue text;
  (void)text.SetAnsi("x=Acme_Part.Sectors C +");
  ValueInfo name;
  (void)name.sourceNamespace.SetAnsi("root\\cimv2");
  auto run = [&](const char16_t* path) {
    platform::ComPtr<platform::IWbemClassObject> disk;
    platform::BSTR p = platform::SysAllocString(path);
    EXPECT_EQ(S_OK, wmi_.Services(u"root\\cimv2")->GetObject(p, 0, nullptr, disk.Put(), nullptr));
    platform::SysFreeString(p);
    platform::VARIANT v;
    platform::VariantInit(&v);
    v.vt = platform::VT_I4;
    v.lVal = 1;
    const bool ok = core_->ToolBox()->ApplyUnitTranslation(text, disk.Get(), kUnitInteger, &name, &v);
    return ok ? std::to_string(v.lVal) : std::string("fail");
  };
  // Before the WMI access object exists, no instance is associated.
  {
    // A core that was never started finds no associate.
    CSarnowPro idle(MakeSetup());
    EXPECT_EQ(nullptr, idle.FirstAssociate(nullptr, u"Acme_Part", name.sourceNamespace));
  }
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  EXPECT_EQ("513", run(u"Acme_Disk.Name=\"d0\""));
  EXPECT_EQ("fail", run(u"Acme_Disk.Name=\"d1\""));  // d1 has no part
  EXPECT_EQ(S_OK, Term());
}

TEST_F(CoreTest, AStopRequestShutsTheMapperDown) {
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  // A stop request reaches the host as exactly one stop notice.
  core_->SetStopRequest();
  ASSERT_TRUE(WaitFor([] { return gHostStops.load() == 1; }));
  EXPECT_EQ(S_OK, Term());
}

TEST_F(CoreTest, AnEventThreadThatCannotStartStopsTheWorkerFirst) {
  // Init fails with E_FAIL, and by then the WMI access object is already gone. Term still succeeds
  // without the 1001 timeout.
  failThread_ = 1;
  EXPECT_EQ(E_FAIL, Start());
  EXPECT_EQ(nullptr, core_->Wmi());
  EXPECT_EQ(S_OK, Term());
  EXPECT_EQ(std::string::npos, scratch_.Log().find("1001:"));
}

// ---- Requests -------------------------------------------------------------------

TEST_F(CoreTest, ConcurrentIssuersNeverSeeAnothersArgumentsOrResults) {
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> issuers;
  for (int t = 0; t < kThreads; ++t) {
    issuers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Even threads get labels and check them against i. Odd threads post key builds whose
        // group is ten times the component, so arguments passed to the wrong request would show up
        // in keyBuilds.
        const int i = (t * kRounds + r) % 10;
        if (t % 2 == 0) {
          if (Get(i) != "label-" + std::to_string(i)) ++wrong;
        } else {
          WorkerRequest post;
          post.command = kCmdBuildKeyValues;
          post.componentId = static_cast<uint32_t>(t * 1000 + r);
          post.groupId = post.componentId * 10;
          if (core_->PostWorkerRequest(&post, IdleRule::kGoOn) != RequestResult::kDone) ++wrong;
        }
      }
    });
  }
  for (auto& t : issuers) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ("label-0", Get(0));  // after every post
  std::lock_guard<std::mutex> lock(brenthal_->mu);
  // Two posting threads times 40 rounds gives 80 builds.
  EXPECT_EQ(static_cast<size_t>(kThreads / 2 * kRounds), brenthal_->keyBuilds.size());
  for (const auto& [c, g] : brenthal_->keyBuilds) EXPECT_EQ(c * 10, g);
}

TEST_F(CoreTest, ARequestNotHandedOverInTimeIsGivenBack) {
  // The worker must turn idle within 20 ms before a request that may be dropped is dropped.
  timings_.requestIdleWaitMs = 20;
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  Gate gate;
  gate.open.Reset();
  // Hold the worker in a posted key build, then give up on a get.
  brenthal_->gate = &gate;
  WorkerRequest post;
  post.command = kCmdBuildKeyValues;
  ASSERT_EQ(RequestResult::kDone, core_->PostWorkerRequest(&post, IdleRule::kGoOn));
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
  RequestResult result{};
  EXPECT_EQ("<not done>", Get(2, 50, &result));
  EXPECT_EQ(RequestResult::kTimedOut, result);
  // Busy for longer than the idle wait: a request that may be dropped is.
  WorkerRequest noop;
  noop.command = kCmdNoop;
  EXPECT_EQ(RequestResult::kDropped, core_->PostWorkerRequest(&noop, IdleRule::kDropWhenBusy));
  gate.open.Set();
  EXPECT_EQ("label-4", Get(4));
}

TEST_F(CoreTest, ARequestAbandonedInTheWorkersHandsIsFreedOnce) {
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  Gate gate;
  gate.open.Reset();
  // The unit translation hook parks the worker inside a SizeMB get, which takes the translation
  // path because of unitRead and dataType 1.
  translation_->onUnitTranslation = [&gate] { gate.Pass(); };
  AttributeInfo size;
  (void)size.unitRead.SetAnsi("x*2");
  size.dataType = 1;
  RequestResult result{};
  EXPECT_EQ("<not done>", Get(5, 50, &result, &size));
  EXPECT_EQ(RequestResult::kTimedOut, result);
  // The worker still holds the abandoned request.
  EXPECT_EQ(1, gate.waiting.load());
  gate.open.Set();
  // The next issuer waits for the worker to finish the abandoned one.
  EXPECT_EQ("label-6", Get(6));
}

TEST_F(CoreTest, TheWorkersDatabaseCommandsDoWhatTheySay) {
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  {
    std::lock_guard<std::mutex> lock(brenthal_->mu);
    // Group counts: 5 has one, 6 has two, 7 and 8 have one each.
    brenthal_->components = {{5, 1}, {6, 2}, {7, 1}, {8, 1}};
    // 5 and 6 are served, 7 waits for activation (no id of the service
    // provider), 8 is still being discovered (its id is the mapper's own).
    brenthal_->infos[5].state = ComponentState::kActivated;
    brenthal_->infos[6].state = ComponentState::kActivated;
    brenthal_->infos[7].state = ComponentState::kMapped;
    brenthal_->infos[8].state = ComponentState::kNew;
  }
  // Cases run in order and share state. Removing group 2 of 6 leaves it one group. A deleted group
  // of 5 empties it, so it is unhotwired and removed. Reinstalling hotwires only 6, because 5 is
  // gone, 7 is mapped and 8 is new. The next deletion empties 6. An unknown id 9 is still removed,
  // and the own group's deletion registers again.
  const struct {
    ThreadCommand command;
    uint32_t component;
    uint32_t group;
    std::vector<std::string> steps;
  } kCases[] = {
      {kCmdRemoveGroup, 6, 2, {"removeGroup 6 2"}},
      // The service provider's deletions of id 8 are not the discovered
      // component's.
      {kCmdMappedGroupDeleted, 8, 1, {}},
      {kCmdMappedComponentDeleted, 8, 0, {}},
      {kCmdMappedGroupDeleted, 5, 1, {"removeGroup 5 1", "unhotwire 5", "removeComponent 5"}},
      {kCmdReinstallOwnComponent, 0, 0, {"own registered", "hotwire 6"}},
      {kCmdMappedGroupDeleted, 6, 3, {"removeGroup 6 3", "unhotwire 6", "removeComponent 6"}},
      {kCmdRemoveComponent, 9, 0, {"removeComponent 9"}},
      {kCmdOwnGroupDeleted, 0, 0, {"own registered"}},
  };
  // The event thread takes the callback lock once it runs; that step is
  // not one of the worker's.
  ASSERT_TRUE(WaitFor([this] { return trail_.IndexOf("first callback lock") >= 0; }));
  (void)trail_.Take();
  // The trail was just emptied, so each Take returns only that case's steps.
  for (const auto& c : kCases) {
    WorkerRequest request;
    request.command = c.command;
    request.componentId = c.component;
    request.groupId = c.group;
    ASSERT_EQ(RequestResult::kDone,
              core_->SendWorkerRequest(&request, IdleRule::kGoOn, platform::kInfinite));
    // The command is printed with a failed check.
    EXPECT_EQ(c.steps, trail_.Take()) << c.command;
  }
  // One deletion message each for components 5 and 6.
  EXPECT_EQ(2, scratch_.Count("\nTessaly Component was deleted from Service Provider database. "));
}

// ---- The event thread -------------------------------------------------------------

TEST_F(CoreTest, EveryKindIsDispatchedWithItsTraces) {
  config_.loggingLevel = kTraceEventThread;
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  // Kinds 1 to 7 have handlers, while 0 and 99 do not. Kind 99 goes last, so its trace means
  // everything has been dispatched. Only the Extrinsic kind reaches FakeExtrinsic, hence a count
  // of 1.
  const uint32_t kinds[] = {1, 2, 3, 4, 5, 6, 7, 0, 99};
  for (uint32_t kind : kinds) ASSERT_TRUE(PostEvent(static_cast<EventKind>(kind)));
  ASSERT_TRUE(WaitFor([this] {
    return scratch_.Log().find("Unrecoginzed Event Type: 99\n") != std::string::npos;
  })) << scratch_.Log();
  const std::string log = scratch_.Log();
  for (const char* name : {"InstanceCreation", "InstanceDeletion", "InstanceModification",
                           "Extrinsic", "ComponentViewCreation", "ComponentViewDeletion",
                           "ComponentViewModification"}) {
    EXPECT_NE(std::string::npos,
              log.find(std::string("Process ") + name + " event\n" + name + "Event Done\n"))
        << name;
  }
  EXPECT_NE(std::string::npos, log.find("Unrecognized event\n"));
  EXPECT_EQ(1, extrinsicHandled_.load());
}

TEST_F(CoreTest, AHotWireRequestDuringEventHandlingRunsOnceAfterTheEvent) {
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  Gate gate;
  gate.open.Reset();
  // The first event parks in the handler while a second waits in the queue. The inhibit posted
  // meanwhile must not run for 20 ms. Once the gate opens, both events finish and exactly one
  // inhibit, for 77, follows; the second sleep shows it was not repeated.
  extrinsic_->gate = &gate;
  ASSERT_TRUE(PostEvent(kEventExtrinsic));
  ASSERT_TRUE(PostEvent(kEventExtrinsic));
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
  std::thread hotwire([this] {
    EXPECT_EQ(RequestResult::kDone, core_->PostEventRequest(kCmdHwInhibit, 77, IdleRule::kGoOn));
  });
  platform::SleepMs(20);
  EXPECT_EQ(0, dmi_.inhibits.load());
  gate.open.Set();
  hotwire.join();
  ASSERT_TRUE(WaitFor([this] { return extrinsicHandled_.load() == 2 && dmi_.inhibits.load() == 1; }));
  platform::SleepMs(20);
  EXPECT_EQ(1, dmi_.inhibits.load());
  EXPECT_EQ(77u, dmi_.lastHotwire.load());
  EXPECT_EQ(2, extrinsicHandled_.load());
}

TEST_F(CoreTest, TermWithEventsQueuedEndsInBoundAndReleasesEverything) {
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  Gate gate;
  gate.open.Reset();
  extrinsic_->gate = &gate;
  // The first of five events parks, and the opener releases it 50 ms into Term. Only that one is
  // handled, and the other four are drained unhandled.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PostEvent(kEventExtrinsic));
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
  std::thread opener([&] {
    platform::SleepMs(50);
    gate.open.Set();
  });
  EXPECT_EQ(S_OK, Term());
  opener.join();
  // The stop let the handler in hand finish and drained the rest.
  EXPECT_EQ(1, extrinsicHandled_.load());
  // Requests once the threads have ended return at once.
  EXPECT_EQ(RequestResult::kDropped, core_->PostEventRequest(kCmdHwEnable, 1, IdleRule::kGoOn));
  RequestResult result{};
  EXPECT_EQ("<not done>", Get(1, platform::kInfinite, &result));
  EXPECT_EQ(RequestResult::kDropped, result);
}

TEST_F(CoreTest, AStuckHandlerMakesTermGiveUpAndFreeNothing) {
  // Term waits 100 ms for the parked handler, logs 1001, returns E_FAIL, and keeps the WMI access
  // object and the instance. The second Term, after the gate opens, completes.
  timings_.threadStopMs = 100;
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  Gate gate;
  gate.open.Reset();
  extrinsic_->gate = &gate;
  ASSERT_TRUE(PostEvent(kEventExtrinsic));
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
  EXPECT_EQ(E_FAIL, core_->Term());
  EXPECT_NE(std::string::npos, scratch_.Log().find("1001: Time out while waiting for event thread.\n"));
  EXPECT_NE(nullptr, core_->Wmi());
  EXPECT_NE(nullptr, CSarnowPro::Instance());
  // Once the handler returns, a second stop finishes the job.
  gate.open.Set();
  EXPECT_EQ(S_OK, Term());
}

}  // namespace

// ---- The event handlers' requests ----------------------------------------------------

TEST_F(CoreTest, AnEventHandlersRequestWaitsForABusyWorkerInsteadOfBeingDropped) {
  // RequestWorker is called as an event handler would call it while the worker is parked. After
  // 200 ms, ten times the 20 ms idle wait, it still has no answer. It returns true once the worker
  // is free, runs the removal and logs no "given up".
  timings_.requestIdleWaitMs = 20;
  ASSERT_EQ(S_OK, Start());
  ASSERT_TRUE(Running());
  Gate gate;
  gate.open.Reset();
  brenthal_->gate = &gate;
  WorkerRequest post;
  post.command = kCmdBuildKeyValues;
  ASSERT_EQ(RequestResult::kDone, core_->PostWorkerRequest(&post, IdleRule::kGoOn));
  ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }));
  (void)trail_.Take();
  std::atomic<int> answer{-1};
  std::thread handler([&] { answer = core_->RequestWorker(kCmdRemoveComponent, 9, 0, nullptr) ? 1 : 0; });
  // Busy for many times the idle wait: the request is still waiting.
  platform::SleepMs(200);
  EXPECT_EQ(-1, answer.load());
  gate.open.Set();
  handler.join();
  EXPECT_EQ(1, answer.load());
  EXPECT_EQ(std::vector<std::string>{"removeComponent 9"}, trail_.Take());
  EXPECT_EQ(0, scratch_.Count("given up"));
}
