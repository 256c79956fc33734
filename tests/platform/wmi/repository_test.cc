/*
 * Tests the repository's change notification, how it stores references, and how it behaves under
 * concurrent use. An observer added with AddObserver receives each successful instance write or
 * delete, with the new object and the one it replaced, and each extrinsic event. Failed writes,
 * and writes made after RemoveObserver, reach no observer. References are made full on the stored
 * object, leaving the caller's object as it was. The last test runs writers and readers together
 * and checks that each instance's changes arrive in write order and that readers never see a value
 * go back.
 */
#include "platform/wmi/repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/wmi/class_object.h"
#include "tests/platform/wmi/wmi_test_util.h"

namespace platform::wmi {
namespace {

using wmitest::LoadedRepository;

constexpr char16_t kCimv2[] = u"root\\cimv2";

// Records every change as "kind ns new-name previous-name".
class RecordingObserver final : public RepositoryObserver {
 public:
  explicit RecordingObserver(Repository* repo) : repo_(repo) {}
  void OnInstanceChange(const InstanceChange& c) override {
    static constexpr const char16_t* kKinds[] = {u"created", u"modified", u"deleted"};
    // The kind indexes kKinds, so the test relies on the kinds being ordered created, modified,
    // deleted.
    std::u16string line = kKinds[static_cast<int>(c.kind)];
    // A missing object or previous prints as -, e.g. a delete logs "deleted root\cimv2 - a/two".
    line += u" " + c.ns + u" " + (c.object ? Name(*c.object) : u"-") + u" " + (c.previous ? Name(*c.previous) : u"-");
    log.push_back(line);
    // Reading from inside the callback is allowed.
    std::vector<ObjectRef> all;
    EXPECT_EQ(repo_->EnumerateInstances(kCimv2, u"Test_Element", true, &all), S_OK);
  }
  void OnExtrinsicEvent(std::u16string_view ns, const ObjectRef& event) override {
    log.push_back(u"event " + std::u16string(ns) + u" " + event->cls->name);
  }

  // Gives Name, a slash and Caption, with an empty caption when Caption is absent or null. Name
  // must be set.
  static std::u16string Name(const Object& o) {
    const CimValue* v = o.Find(u"Caption");
    std::u16string caption = v && !v->null ? std::get<std::u16string>(v->items[0]) : u"";
    return std::get<std::u16string>(o.Find(u"Name")->items[0]) + u"/" + caption;
  }

  std::vector<std::u16string> log;

 private:
  Repository* repo_;
};

// Spawns an unsaved Test_Element with the given Name and Caption, ready for PutInstance.
std::shared_ptr<Object> Element(Repository& repo, const char16_t* name, const char16_t* caption) {
  std::shared_ptr<Object> o;
  EXPECT_EQ(repo.SpawnInstance(kCimv2, u"Test_Element", &o), S_OK);
  EXPECT_EQ(o->Set(u"Name", CimValue::Scalar(std::u16string(name))), S_OK);
  EXPECT_EQ(o->Set(u"Caption", CimValue::Scalar(std::u16string(caption))), S_OK);
  return o;
}

TEST(Repository, ObserversHearEveryChangeWithTheObjectsInvolved) {
  auto repo = LoadedRepository();
  RecordingObserver observer(repo.get());
  repo->AddObserver(&observer);
  // Namespace names match without case, so ROOT\CIMV2 is logged as root\cimv2. Key values match
  // without case too, so the later put of "a" replaces A and is logged as modified, with A/one as
  // the previous object.
  ASSERT_EQ(repo->PutInstance(u"ROOT\\CIMV2", *Element(*repo, u"A", u"one"), WBEM_FLAG_CREATE_OR_UPDATE), S_OK);
  ASSERT_EQ(repo->PutInstance(kCimv2, *Element(*repo, u"a", u"two"), WBEM_FLAG_CREATE_OR_UPDATE), S_OK);
  // Failed writes tell nothing.
  EXPECT_EQ(repo->PutInstance(kCimv2, *Element(*repo, u"A", u"x"), WBEM_FLAG_CREATE_ONLY), WBEM_E_ALREADY_EXISTS);
  EXPECT_EQ(repo->PutInstance(kCimv2, *Element(*repo, u"B", u"x"), WBEM_FLAG_UPDATE_ONLY), WBEM_E_NOT_FOUND);
  EXPECT_EQ(repo->PutInstance(u"root\\nowhere", *Element(*repo, u"B", u"x"), 0), WBEM_E_INVALID_NAMESPACE);
  // 7 is not an accepted flag value, so the put is refused.
  EXPECT_EQ(repo->PutInstance(kCimv2, *Element(*repo, u"B", u"x"), 7), WBEM_E_INVALID_PARAMETER);
  ASSERT_EQ(repo->DeleteInstance(kCimv2, u"Test_Element.Name=\"A\""), S_OK);
  EXPECT_EQ(repo->DeleteInstance(kCimv2, u"Test_Element.Name=\"A\""), WBEM_E_NOT_FOUND);
  ObjectRef gone;
  EXPECT_EQ(repo->GetInstance(kCimv2, u"Test_Element.Name=\"A\"", &gone), WBEM_E_NOT_FOUND);
  // MOF loads are writes like the others.
  ASSERT_EQ(LoadMofText(*repo, "instance of Test_Element { Name = \"M\"; Caption = \"mof\"; };", "m.mof", u"",
                        nullptr),
            S_OK);
  std::shared_ptr<Object> event;
  ASSERT_EQ(repo->SpawnInstance(kCimv2, u"Test_Setting", &event), S_OK);
  ASSERT_EQ(repo->RaiseExtrinsicEvent(u"root\\CIMV2", event), S_OK);
  EXPECT_EQ(repo->RaiseExtrinsicEvent(u"root\\nowhere", event), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(observer.log, (std::vector<std::u16string>{
                              u"created root\\cimv2 A/one -",
                              u"modified root\\cimv2 a/two A/one",
                              u"deleted root\\cimv2 - a/two",
                              u"created root\\cimv2 M/mof -",
                              u"event root\\cimv2 Test_Setting",
                          }));
  repo->RemoveObserver(&observer);
  // After RemoveObserver this successful put adds nothing to the five lines.
  ASSERT_EQ(repo->PutInstance(kCimv2, *Element(*repo, u"C", u"late"), 0), S_OK);
  EXPECT_EQ(observer.log.size(), 5u);
}

TEST(Repository, StoredReferencesAreMadeFull) {
  auto repo = LoadedRepository();
  std::shared_ptr<Object> link;
  ASSERT_EQ(repo->SpawnInstance(kCimv2, u"Test_Dependency", &link), S_OK);
  // Antecedent is given with odd case and spaces. Dependent names an instance that does not exist,
  // which is still accepted and made full.
  ASSERT_EQ(link->Set(u"Antecedent", CimValue::Scalar(std::u16string(u"test_element.NAME = \"Root\""))), S_OK);
  ASSERT_EQ(link->Set(u"Dependent", CimValue::Scalar(std::u16string(u"Test_Element.Name=\"Not there\""))), S_OK);
  ObjectRef stored;
  ASSERT_EQ(repo->PutInstance(kCimv2, *link, 0, &stored), S_OK);
  ObjectRef root;
  ASSERT_EQ(repo->GetInstance(kCimv2, u"Test_Element.Name=\"Root\"", &root), S_OK);
  EXPECT_EQ(std::get<std::u16string>(stored->Find(u"Antecedent")->items[0]), root->Path());
  EXPECT_EQ(std::get<std::u16string>(stored->Find(u"Dependent")->items[0]),
            u"\\\\" + repo->ServerName() + u"\\root\\cimv2:Test_Element.Name=\"Not there\"");
  // The caller's object is not changed; a reference that is no path is refused.
  EXPECT_EQ(std::get<std::u16string>(link->Find(u"Antecedent")->items[0]), u"test_element.NAME = \"Root\"");
  ASSERT_EQ(link->Set(u"Dependent", CimValue::Scalar(std::u16string(u"not a path!"))), S_OK);
  EXPECT_EQ(repo->PutInstance(kCimv2, *link, 0), WBEM_E_TYPE_MISMATCH);
}

// Many threads reading and writing one repository (run under
// ThreadSanitizer by `make tsan`). Each writer owns its instances and
// counts their modifications up; the observer checks it hears each
// instance's changes in the order they were made.
TEST(Repository, ManyThreadsReadAndWriteOneRepository) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kWritesPerWriter = 150;
  auto repo = LoadedRepository();

  // Checks that each Name's Speed rises by exactly one per change. last_ starts at 0 through the
  // map's default, which matches a writer's first value of 1.
  class OrderObserver final : public RepositoryObserver {
   public:
    void OnInstanceChange(const InstanceChange& c) override {
      const Object& o = *c.object;
      std::u16string name = std::get<std::u16string>(o.Find(u"Name")->items[0]);
      uint64_t speed = std::get<uint64_t>(o.Find(u"Speed")->items[0]);
      uint64_t& last = last_[name];
      if (speed != last + 1) outOfOrder.fetch_add(1);
      last = speed;
      changes.fetch_add(1);
    }
    void OnExtrinsicEvent(std::u16string_view, const ObjectRef&) override {}
    std::atomic<int> changes{0};
    std::atomic<int> outOfOrder{0};

   private:
    std::map<std::u16string, uint64_t> last_;  // only written under the writers' lock
  } observer;
  repo->AddObserver(&observer);

  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> readFailures{0};
  std::vector<std::thread> threads;
  // Each writer puts its own Name, W0 to W3, with Speed 1 to 150. The first put creates the
  // instance and the rest modify it.
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::u16string name = u"W" + U16FromUtf8(std::to_string(w));
      for (uint64_t i = 1; i <= kWritesPerWriter; ++i) {
        std::shared_ptr<Object> o;
        EXPECT_EQ(repo->SpawnInstance(kCimv2, u"Test_Device", &o), S_OK);
        EXPECT_EQ(o->Set(u"Name", CimValue::Scalar(name)), S_OK);
        EXPECT_EQ(o->Set(u"Speed", CimValue::Scalar(i)), S_OK);
        EXPECT_EQ(repo->PutInstance(kCimv2, *o, 0), S_OK);
      }
      writersLeft.fetch_sub(1);
    });
  }
  // Readers use both the repository's own query and the IWbemServices enumeration.
  ComPtr<IWbemServices> services = wmitest::Connect(repo, u"root\\cimv2");
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      uint64_t lastSeen = 0;
      // Readers loop until every writer is done. W0's Speed seen by successive queries must never
      // decrease.
      while (writersLeft.load() > 0) {
        std::vector<ObjectRef> found;
        if (FAILED(repo->ExecQuery(kCimv2, u"SELECT * FROM Test_Device WHERE Name = \"W0\"", &found))) {
          readFailures.fetch_add(1);
        }
        for (const ObjectRef& o : found) {
          uint64_t speed = std::get<uint64_t>(o->Find(u"Speed")->items[0]);
          if (speed < lastSeen) readFailures.fetch_add(1);  // a reader never goes back in time
          lastSeen = speed;
        }
        ComPtr<IEnumWbemClassObject> e;
        wmitest::Bstr cls(u"Test_Element");
        if (FAILED(services->CreateInstanceEnum(cls, WBEM_FLAG_DEEP, nullptr, e.Put()))) readFailures.fetch_add(1);
        // Every element from the deep enumeration must come back with a non-empty Name.
        for (const std::u16string& n : wmitest::Drain(e.Get(), u"Name")) {
          if (n.empty()) readFailures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  repo->RemoveObserver(&observer);
  EXPECT_EQ(readFailures.load(), 0);
  EXPECT_EQ(observer.outOfOrder.load(), 0);
  // Each put, whether it creates or modifies, reaches the observer once: 4 × 150 = 600.
  EXPECT_EQ(observer.changes.load(), kWriters * kWritesPerWriter);
  std::vector<ObjectRef> devices;
  ASSERT_EQ(repo->EnumerateInstances(kCimv2, u"Test_Device", false, &devices), S_OK);
  // One instance per writer, plus the one Test_Device the loaded repository already holds.
  EXPECT_EQ(devices.size(), 1u + kWriters);
}

}  // namespace
}  // namespace platform::wmi
