// Events of the WMI stand-in end to end: subscriptions through
// IWbemServices, intrinsic events from every change, extrinsic events,
// delivery order and threads, and CancelAsyncCall around deliveries.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/com_ptr.h"
#include "platform/os/text.h"
#include "platform/os/thread.h"
#include "platform/wmi/class_object.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/event_service.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/repository_control.h"
#include "tests/platform/wmi/wmi_test_sink.h"

namespace platform::wmi {
namespace {

using wmitest::B;
using wmitest::GetI4;
using wmitest::GetObjectProperty;
using wmitest::GetText;
using wmitest::TestSink;

// Fast_Disk derives from Base_Disk, so an ISA test on the base class also selects Fast_Disk
// instances. Disk_Full derives from __ExtrinsicEvent, which is what lets the control request raise
// it. SetUp loads this schema into both namespaces.
constexpr char kSchema[] = R"(
class Base_Disk { [key] string Name; uint32 Size; };
class Fast_Disk : Base_Disk { uint32 Speed; };
class Other_Thing { [key] string Id; };
class Disk_Full : __ExtrinsicEvent { string Disk; uint32 Percent; };
)";

// The three queries spell their keywords in different cases and use both double and single quotes,
// and the deletion query has no WITHIN. Subscribe expects S_OK for each, so every test that uses
// them also checks that the parser accepts these forms.
constexpr char16_t kCreationOfBase[] =
    u"SELECT * FROM __InstanceCreationEvent WITHIN 30.0 WHERE TargetInstance ISA \"Base_Disk\"";
constexpr char16_t kModificationOfBase[] =
    u"Select * from __InstanceModificationEvent within 30.0 where TargetInstance isa \"Base_Disk\"";
constexpr char16_t kDeletionOfBase[] =
    u"select * from __InstanceDeletionEvent where TargetInstance isa 'Base_Disk'";

// Each test gets a fresh repository with the event service installed, the same schema in
// root\cimv2 and root\other, and one services object per namespace.
class EventsTest : public ::testing::Test {
 protected:
  // The event service is installed on the repository before either schema is loaded. An ASSERT
  // failure here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    repo_ = std::make_shared<Repository>();
    ASSERT_EQ(S_OK, EventService::Install(repo_, &service_));
    MofError error;
    // The error text is streamed only when the load fails, so the failure message shows where the
    // MOF text went wrong.
    ASSERT_EQ(S_OK, LoadMofText(*repo_, kSchema, "schema", u"root\\cimv2", &error)) << error.ToString();
    ASSERT_EQ(S_OK, repo_->CreateNamespace(u"root\\other"));
    ASSERT_EQ(S_OK, LoadMofText(*repo_, kSchema, "schema", u"root\\other", &error)) << error.ToString();
    ASSERT_EQ(S_OK, NewServices(repo_, u"root\\cimv2", services_.Put()));
    ASSERT_EQ(S_OK, NewServices(repo_, u"root\\other", other_.Put()));
  }
  // The event service is destroyed first. After that, each sink should be held only by its entry
  // in sinks_, because the tests' local ComPtrs are already gone. A count of 1 therefore means the
  // service released every sink it was given, including those never cancelled.
  void TearDown() override {
    service_.reset();
    for (auto& sink : sinks_) EXPECT_EQ(1u, sink->Refs()) << "the stand-in kept a sink reference";
  }

  // A new sink, subscribed with `query` on `services` (the test's own
  // services by default).
  ComPtr<TestSink> Subscribe(const char16_t* query, IWbemServices* services = nullptr) {
    // The sink goes into sinks_ even when ExecNotificationQueryAsync fails, so TearDown checks its
    // reference count as well.
    ComPtr<TestSink> sink(new TestSink());
    EXPECT_EQ(S_OK, (services ? services : services_.Get())
                        ->ExecNotificationQueryAsync(B(u"WQL"), B(query), 0, nullptr, sink.Get()));
    sinks_.push_back(sink);
    return sink;
  }

  // Stores an instance of `cls` with Name and Size through the services.
  void Put(const char16_t* cls, const char16_t* name, int32_t size, IWbemServices* services = nullptr) {
    // With no services given, the instance goes into root\cimv2 through the fixture's own
    // services.
    if (services == nullptr) services = services_.Get();
    ComPtr<IWbemClassObject> classObject, instance;
    // The instance is spawned from the class object, so any property not set here takes its class
    // default. WBEM_FLAG_CREATE_OR_UPDATE turns a second Put with the same Name into a
    // modification, which the modification and ordering tests rely on.
    ASSERT_EQ(S_OK, services->GetObject(B(cls), 0, nullptr, classObject.Put(), nullptr));
    ASSERT_EQ(S_OK, classObject->SpawnInstance(0, instance.Put()));
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(name);
    ASSERT_EQ(S_OK, instance->Put(u"Name", 0, &v, 0));
    (void)VariantClear(&v);
    v.vt = VT_I4;
    v.lVal = size;
    ASSERT_EQ(S_OK, instance->Put(u"Size", 0, &v, 0));
    ASSERT_EQ(S_OK, services->PutInstance(instance.Get(), WBEM_FLAG_CREATE_OR_UPDATE, nullptr, nullptr));
  }

  // Returns an empty string when the event has no TargetInstance, so an event without one fails
  // the name comparison instead of dereferencing null.
  static std::u16string TargetName(const TestSink::Seen& s) {
    ComPtr<IWbemClassObject> target = GetObjectProperty(s.event.Get(), kTargetInstance);
    return target ? GetText(target.Get(), u"Name") : u"";
  }

  // The repository is shared by the event service and both services objects. sinks_ keeps every
  // sink the fixture made so TearDown can check it.
  std::shared_ptr<Repository> repo_;
  std::unique_ptr<EventService> service_;
  ComPtr<IWbemServices> services_;
  ComPtr<IWbemServices> other_;
  std::vector<ComPtr<TestSink>> sinks_;
};

TEST_F(EventsTest, CreationOfABaseClassSelectsASubclassInstance) {
  auto sink = Subscribe(kCreationOfBase);
  Put(u"Fast_Disk", u"a", 7);
  ASSERT_TRUE(sink->WaitForEvents(1));
  auto seen = sink->seen();
  ASSERT_EQ(1u, seen.size());
  // The event is delivered on a thread other than the one that called PutInstance.
  EXPECT_NE(CurrentThreadId(), seen[0].thread);
  EXPECT_EQ(u"__InstanceCreationEvent", GetText(seen[0].event.Get(), u"__CLASS"));
  ComPtr<IWbemClassObject> target = GetObjectProperty(seen[0].event.Get(), kTargetInstance);
  ASSERT_TRUE(target);
  EXPECT_EQ(u"Fast_Disk", GetText(target.Get(), u"__CLASS"));
  EXPECT_EQ(u"a", GetText(target.Get(), u"Name"));
  EXPECT_EQ(7, GetI4(target.Get(), u"Size"));
}

// The subscription is made after the first Put, so the creation of "m" is not seen. The only event
// is the change of Size from 1 to 2.
TEST_F(EventsTest, ModificationCarriesThePreviousInstance) {
  Put(u"Base_Disk", u"m", 1);
  auto sink = Subscribe(kModificationOfBase);
  Put(u"Base_Disk", u"m", 2);
  ASSERT_TRUE(sink->WaitForEvents(1));
  auto seen = sink->seen();
  EXPECT_EQ(u"__InstanceModificationEvent", GetText(seen[0].event.Get(), u"__CLASS"));
  auto target = GetObjectProperty(seen[0].event.Get(), kTargetInstance);
  auto previous = GetObjectProperty(seen[0].event.Get(), kPreviousInstance);
  ASSERT_TRUE(target && previous);
  EXPECT_EQ(2, GetI4(target.Get(), u"Size"));
  EXPECT_EQ(1, GetI4(previous.Get(), u"Size"));
}

TEST_F(EventsTest, DeletionCarriesTheInstanceAsItWas) {
  Put(u"Fast_Disk", u"d", 5);
  auto sink = Subscribe(kDeletionOfBase);
  // The deletion goes straight to the repository rather than through IWbemServices, and it still
  // raises the event. TargetInstance carries the state before deletion: Name "d", Size 5.
  ASSERT_EQ(S_OK, repo_->DeleteInstance(u"root\\cimv2", u"Fast_Disk.Name=\"d\""));
  ASSERT_TRUE(sink->WaitForEvents(1));
  auto target = GetObjectProperty(sink->seen()[0].event.Get(), kTargetInstance);
  ASSERT_TRUE(target);
  EXPECT_EQ(u"d", GetText(target.Get(), u"Name"));
  EXPECT_EQ(5, GetI4(target.Get(), u"Size"));
}

TEST_F(EventsTest, OnlySelectedClassesAndTheOwnNamespaceCount) {
  // The mapper's spelling: no blank between the quote and "or".
  auto orChain = Subscribe(
      u"Select * from __InstanceCreationEvent within 30.0 where TargetInstance isa \"Other_Thing\"or "
      u"TargetInstance isa \"Fast_Disk\"");
  // This subscription lives in root\other and has no WITHIN clause. It must see only "x", the
  // instance written there, and none of the cimv2 changes.
  auto otherNs = Subscribe(u"Select * from __InstanceCreationEvent  where TargetInstance isa \"Base_Disk\"",
                           other_.Get());
  auto kinds = Subscribe(kDeletionOfBase);
  Put(u"Base_Disk", u"not-selected", 1);  // a superclass of Fast_Disk: not selected
  Put(u"Fast_Disk", u"f", 1);
  Put(u"Base_Disk", u"x", 1, other_.Get());
  ASSERT_TRUE(orChain->WaitForEvents(1));
  ASSERT_TRUE(otherNs->WaitForEvents(1));
  // Events come in order, so had an earlier change been delivered it would
  // be first.
  EXPECT_EQ(u"f", TargetName(orChain->seen()[0]));
  EXPECT_EQ(u"x", TargetName(otherNs->seen()[0]));
  // "gone" is created and then deleted. The deletion-only subscription must receive exactly one
  // event, for the deletion.
  Put(u"Base_Disk", u"gone", 1);
  ASSERT_EQ(S_OK, repo_->DeleteInstance(u"root\\cimv2", u"Base_Disk.Name=\"gone\""));
  ASSERT_TRUE(kinds->WaitForEvents(1));
  EXPECT_EQ(u"gone", TargetName(kinds->seen()[0]));  // no creation reached it
  EXPECT_EQ(1u, kinds->seen().size());
}

TEST_F(EventsTest, OrderPerSubscriptionUnderConcurrentChanges) {
  // Six instances c0 to c5 exist before anyone subscribes. Each sink should then get 6 × 40 = 240
  // modification events and no creations.
  constexpr int kThreads = 6, kChanges = 40;
  for (int t = 0; t < kThreads; ++t) Put(u"Base_Disk", (u"c" + std::u16string(1, u'0' + t)).c_str(), 0);
  auto sink = Subscribe(kModificationOfBase);
  auto second = Subscribe(kModificationOfBase);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      ComPtr<IWbemServices> services;
      // A failed ASSERT here returns only from the lambda, not from the test. Each writer uses its
      // own services object on the shared repository.
      ASSERT_EQ(S_OK, NewServices(repo_, u"root\\cimv2", services.Put()));
      std::u16string name = u"c" + std::u16string(1, u'0' + t);
      for (int i = 1; i <= kChanges; ++i) Put(u"Base_Disk", name.c_str(), i, services.Get());
    });
  }
  for (auto& w : writers) w.join();
  // Each subscription is checked separately. Order is required only per instance name, not across
  // names.
  for (auto* s : {sink.Get(), second.Get()}) {
    ASSERT_TRUE(s->WaitForEvents(kThreads * kChanges));
    std::map<std::u16string, int> last;
    for (const auto& seen : s->seen()) {
      auto target = GetObjectProperty(seen.event.Get(), kTargetInstance);
      ASSERT_TRUE(target);
      int size = GetI4(target.Get(), u"Size");
      std::u16string name = GetText(target.Get(), u"Name");
      // last[name] starts at 0 through the map default, so the sizes for each name must arrive as
      // 1, 2, … 40. A gap or a swap, such as 3 before 2, fails here.
      EXPECT_EQ(last[name] + 1, size) << Utf8FromU16(name);
      last[name] = size;
    }
  }
}

// One sink is held inside Indicate, yet the other must still receive both creations. The held sink
// gets both once it is released.
TEST_F(EventsTest, ABlockedSinkDelaysOnlyItself) {
  auto blocked = Subscribe(kCreationOfBase);
  auto free = Subscribe(kCreationOfBase);
  blocked->Hold();
  Put(u"Base_Disk", u"b1", 1);
  // The second change is made only after the held sink is inside Indicate for b1. This makes the
  // free sink's two events show that delivery does not wait on the held sink.
  ASSERT_TRUE(blocked->WaitInIndicate());
  Put(u"Base_Disk", u"b2", 1);
  EXPECT_TRUE(free->WaitForEvents(2));
  blocked->LetGo();
  EXPECT_TRUE(blocked->WaitForEvents(2));
}

TEST_F(EventsTest, CancelWaitsForTheDeliveryInFlightAndReleasesTheSink) {
  auto sink = Subscribe(kCreationOfBase);
  sink->Hold();
  Put(u"Base_Disk", u"k", 1);
  ASSERT_TRUE(sink->WaitInIndicate());
  // The canceller records whether it returned, and whether the sink was inside Indicate at the
  // moment CancelAsyncCall returned.
  std::atomic<bool> returned{false};
  bool inIndicateAtReturn = true;
  std::thread canceller([&] {
    EXPECT_EQ(S_OK, services_->CancelAsyncCall(sink.Get()));
    inIndicateAtReturn = sink->inIndicate();
    returned = true;
  });
  // Once the subscription is gone from the provider the cancel is under way.
  const auto deadline = std::chrono::steady_clock::now() + wmitest::kMustHappen;
  // The loop stops when the subscription leaves the provider or when the deadline passes. Either
  // way, the canceller must still be blocked, because the sink is held inside Indicate.
  while (service_->subscriptions().SubscriptionCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned.load());
  // Releasing the sink lets Indicate return, and only after that may CancelAsyncCall return.
  sink->LetGo();
  canceller.join();
  EXPECT_FALSE(inIndicateAtReturn);
  auto statuses = sink->statuses();
  ASSERT_EQ(1u, statuses.size());
  // Cancelling ends the call with exactly one SetStatus: WBEM_STATUS_COMPLETE carrying
  // WBEM_E_CALL_CANCELLED.
  EXPECT_EQ(WBEM_STATUS_COMPLETE, statuses[0].first);
  EXPECT_EQ(WBEM_E_CALL_CANCELLED, statuses[0].second);
  EXPECT_EQ(2u, sink->Refs());  // the test's two: the stand-in let its own go
  // Nothing more arrives.
  Put(u"Base_Disk", u"after", 1);
  // The sink still has only its one event, for "k".
  EXPECT_EQ(1u, sink->seen().size());
}

TEST_F(EventsTest, CancelFromInsideIndicateDoesNotDeadlock) {
  auto sink = Subscribe(kCreationOfBase);
  std::atomic<HRESULT> result{E_FAIL};
  IWbemServices* services = services_.Get();
  TestSink* raw = sink.Get();
  // The hook captures raw pointers, so it adds no reference to the sink and the final count of two
  // stays exact. It cancels the subscription from inside the sink's own Indicate, on the delivery
  // thread.
  sink->SetHook([&result, services, raw] { result = services->CancelAsyncCall(raw); });
  Put(u"Base_Disk", u"i", 1);
  // SetStatus from the cancel reaching the sink shows that the cancel made inside Indicate went
  // through.
  ASSERT_TRUE(sink->WaitForStatus());
  EXPECT_EQ(S_OK, result.load());
  sink->SetHook(nullptr);
  // The delivery thread lets the sink go once its Indicate has returned.
  EXPECT_TRUE(sink->WaitForRefs(2));  // the test's two
}

TEST_F(EventsTest, CancelOfAnUnknownSinkFails) {
  ComPtr<TestSink> never(new TestSink());
  // A sink that was never subscribed is unknown. A second cancel of the same sink is unknown too,
  // because the first cancel removed it.
  EXPECT_EQ(WBEM_E_NOT_FOUND, services_->CancelAsyncCall(never.Get()));
  auto sink = Subscribe(kCreationOfBase);
  EXPECT_EQ(S_OK, services_->CancelAsyncCall(sink.Get()));
  EXPECT_EQ(WBEM_E_NOT_FOUND, services_->CancelAsyncCall(sink.Get()));
}

// The language name is matched without regard to case, so "wql" passes and "SQL" is refused as a
// query type. An unknown class named in ISA or FROM gives WBEM_E_INVALID_CLASS. The other refused
// cases give WBEM_E_INVALID_QUERY: a plain class, an intrinsic event without ISA,
// __InstanceOperationEvent, a property test, AND, TargetInstance on an extrinsic event, a column
// list, an empty WITHIN and an unclosed quote.
TEST_F(EventsTest, QueriesOutsideTheSubsetAreRefused) {
  const struct {
    const char16_t* language;
    const char16_t* query;
    HRESULT expected;
  } cases[] = {
      {u"wql", kCreationOfBase, S_OK},
      {u"WQL", u"SELECT * FROM Disk_Full", S_OK},
      {u"WQL", u"select * from Disk_Full within 5", S_OK},
      {u"SQL", kCreationOfBase, WBEM_E_INVALID_QUERY_TYPE},
      {u"WQL", u"SELECT * FROM Base_Disk", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM __InstanceCreationEvent", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM __InstanceOperationEvent WHERE TargetInstance ISA \"Base_Disk\"",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance.Name = \"a\"",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA \"Base_Disk\" AND "
               u"TargetInstance ISA \"Fast_Disk\"",
       WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA \"Nothing\"",
       WBEM_E_INVALID_CLASS},
      {u"WQL", u"SELECT * FROM Disk_Full WHERE TargetInstance ISA \"Base_Disk\"", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM No_Such_Event", WBEM_E_INVALID_CLASS},
      {u"WQL", u"SELECT Name FROM Disk_Full", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM Disk_Full WITHIN", WBEM_E_INVALID_QUERY},
      {u"WQL", u"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA \"Base_Disk", WBEM_E_INVALID_QUERY},
  };
  for (const auto& c : cases) {
    ComPtr<TestSink> sink(new TestSink());
    EXPECT_EQ(c.expected, services_->ExecNotificationQueryAsync(B(c.language), B(c.query), 0, nullptr, sink.Get()))
        << Utf8FromU16(c.query);
    // Accepted queries are cancelled at once. The count of 1 then shows that neither refused nor
    // cancelled calls keep a reference to the sink.
    if (c.expected == S_OK) {
      EXPECT_EQ(S_OK, services_->CancelAsyncCall(sink.Get()));
    }
    EXPECT_EQ(1u, sink->Refs()) << Utf8FromU16(c.query);
  }
  // A null sink is refused as a parameter.
  EXPECT_EQ(WBEM_E_INVALID_PARAMETER,
            services_->ExecNotificationQueryAsync(B(u"WQL"), B(kCreationOfBase), 0, nullptr, nullptr));
}

TEST_F(EventsTest, ExtrinsicEventsCarryTheirProperties) {
  auto sink = Subscribe(u"SELECT * FROM Disk_Full");
  // A subscription to __ExtrinsicEvent also receives Disk_Full, a subclass of it.
  auto all = Subscribe(u"SELECT * FROM __ExtrinsicEvent");
  RepositoryControl control(repo_.get());
  ControlRequest request;
  request.op = ControlOp::kRaiseEvent;
  request.nameSpace = "root\\cimv2";
  request.className = "Disk_Full";
  // Property values are given as text. "97" comes back as the integer 97, and the reference path
  // is stored as the string Disk.
  request.pairs = {{"Disk", "Base_Disk.Name=\"a\""}, {"Percent", "97"}};
  ControlReply reply;
  control.Handle(request, &reply);
  ASSERT_EQ(S_OK, reply.hresult) << reply.message;
  ASSERT_TRUE(sink->WaitForEvents(1));
  ASSERT_TRUE(all->WaitForEvents(1));
  IWbemClassObject* event = sink->seen()[0].event.Get();
  EXPECT_EQ(u"Disk_Full", GetText(event, u"__CLASS"));
  EXPECT_EQ(u"Base_Disk.Name=\"a\"", GetText(event, u"Disk"));
  EXPECT_EQ(97, GetI4(event, u"Percent"));

  // Only an extrinsic class can be raised.
  request.className = "Base_Disk";
  request.pairs = {{"Name", "n"}};
  control.Handle(request, &reply);
  EXPECT_EQ(WBEM_E_INVALID_CLASS, reply.hresult);
}

}  // namespace
}  // namespace platform::wmi
