// The management-application client against the in-memory service
// provider: registration, the own component, finding and installing the
// service provider's components, activation (also interrupted at every
// call), aligning groups and the hot-wire rows.
#include "mapper/dmi/ma_client.h"

#include <sys/stat.h>

#include <algorithm>

#include "datatypes/dmi_records.h"
#include "mapper/core/mapper_timings.h"
#include "platform/os/file.h"
#include "platform/os/thread.h"

#include "tests/mapper/dmi/dmi_side_fixture.h"

namespace {

using dmiside::DmiSideTest;
using dmiside::FakeRequests;
using dmiside::MappedAttribute;

constexpr uint32_t kC = 0x10000000u;
constexpr char kOwnClass[] = "Quennel|Tessaly Component Id 0C5F14FD-ABAC-4313-8073-F3F8BFE1989F|001";

TEST_F(DmiSideTest, RegistersThroughLocalElseDce) {
  const struct {
    std::set<std::string> failing;
    bool registered;
    const char* node;
  } cases[] = {
      {{}, true, "local/"},
      {{"local/"}, true, "dce/ncalrpc"},
      {{"local/", "dce/ncalrpc"}, false, "dce/ncalrpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    Make();
    sp_->failingRpc = c.failing;
    sp_->listening = false;
    sp_->indications = {};
    EXPECT_EQ(c.registered, ma_->Register());
    EXPECT_EQ(c.node, sp_->defaultRpc);
    EXPECT_EQ(c.registered, sp_->listening);
    EXPECT_EQ(c.registered, sp_->indications.componentDeleted != nullptr);
    EXPECT_EQ(c.registered ? 0 : 1, scratch_.Count("Could not register as MA with DMI SP\n"));
  }
}

TEST_F(DmiSideTest, OwnComponentIsFoundByClassOrInstalledFromItsFile) {
  ASSERT_TRUE(ma_->Register());
  const uint32_t own = ma_->GetOwnComponentId();
  ASSERT_NE(0u, own);
  EXPECT_EQ(1, sp_->Count("DmiAddComponent"));
  ASSERT_EQ(1u, sp_->installed.size());
  EXPECT_EQ(OwnMif() + std::string(1, '\0'), sp_->installed[0]);  // type 2, the path
  const memsp::Component* c = sp_->Find(own);
  ASSERT_NE(nullptr, c);
  ASSERT_EQ(5u, c->groups.size());
  EXPECT_EQ(kOwnClass, c->groups[0].className);
  EXPECT_EQ(std::vector<uint32_t>{1}, c->groups[3].keys);

  // A new run finds it by its class.
  Make();
  ASSERT_TRUE(ma_->Register());
  EXPECT_EQ(own, ma_->GetOwnComponentId());
  EXPECT_EQ(1, sp_->Count("DmiAddComponent"));
}

TEST_F(DmiSideTest, OwnComponentFailuresAreLoggedAndLeaveNoId) {
  const struct {
    const char* what;
    std::function<void(DmiSideTest*)> spoil;
    int installs;
  } cases[] = {
      {"an install error", [](DmiSideTest* t) { t->sp_->failAt = 2; }, 1},
      {"a file others may write", [](DmiSideTest* t) { ::chmod(t->OwnMif().c_str(), 0666); }, 0},
      {"a folder others may write",
       [](DmiSideTest* t) { ::chmod((t->scratch_.dir() + "/Mif").c_str(), 0777); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    const int before = sp_->Count("DmiAddComponent");
    const int logged = scratch_.Count("Error installing Tessaly Component:\n\n");
    ASSERT_TRUE(ma_->Register());
    sp_->callCount = 0;
    c.spoil(this);
    EXPECT_EQ(0u, ma_->GetOwnComponentId());
    sp_->failAt = 0;
    EXPECT_EQ(c.installs, sp_->Count("DmiAddComponent") - before);
    EXPECT_EQ(logged + 1, scratch_.Count("Error installing Tessaly Component:\n\n"));
    EXPECT_LE(1, scratch_.Count(OwnMif() + "\n"));
    EXPECT_LE(1, scratch_.Count("Could not install Tessaly DMI Component\n"));
    ::chmod(OwnMif().c_str(), 0644);
    ::chmod((scratch_.dir() + "/Mif").c_str(), 0755);
  }
}

// A service-provider component with one group of `cls`.
memsp::Component SpComponent(const std::string& name, const std::string& pragma,
                             const std::string& cls) {
  memsp::Component c;
  c.name = name;
  c.pragma = pragma;
  c.hasPragma = !pragma.empty();
  c.groups.push_back(memsp::Group{1, "DMTF|ComponentID|001", "ComponentID", {}, {}, {}});
  if (!cls.empty()) c.groups.push_back(memsp::Group{2, cls, "G", {}, {}, {}});
  return c;
}

TEST_F(DmiSideTest, FindSpComponentAsATable) {
  const std::string idClassGroup = "Quennel|Unique Component Identifier String|001";
  const struct Case {
    const char* what;
    std::string identifier;
    std::function<uint32_t(DmiSideTest*, uint32_t own)> arrange;  // the expected id
    bool inhibited;
  } cases[] = {
      {"by class", "ID-7",
       [](DmiSideTest* t, uint32_t) { return t->sp_->Add(SpComponent("x", "", "ID-7")); }, false},
      {"by pragma", "ID-7",
       [](DmiSideTest* t, uint32_t) { return t->sp_->Add(SpComponent("x", "abc ID-7 def", "")); },
       false},
      {"by name", "ID-7",
       [](DmiSideTest* t, uint32_t) { return t->sp_->Add(SpComponent("ID-7", "", "")); }, false},
      {"by the identifier group's octet string", "ID-7",
       [idClassGroup](DmiSideTest* t, uint32_t) {
         memsp::Component c = SpComponent("x", "", idClassGroup);
         c.groups[1].attributes.push_back({1, 7, 1, "ID-7"});
         (void)t->sp_->Add(SpComponent("y", "", idClassGroup));  // no value: no candidate
         return t->sp_->Add(c);
       },
       false},
      {"every component of the identifier's class hot-wired", "ID-7",
       [](DmiSideTest* t, uint32_t) {
         const uint32_t id = t->sp_->Add(SpComponent("ID-7", "", "ID-7"));
         EXPECT_TRUE(t->ma_->AddToHotwireList(id));
         return 0u;
       },
       true},
      {"an inhibitor row", "ID-7",
       [](DmiSideTest* t, uint32_t) {
         const uint32_t id = t->sp_->Add(SpComponent("ID-7", "", ""));
         EXPECT_EQ(0u, t->ma_->InhibitHotwire(id));
         return id;
       },
       true},
      {"the service provider's own component (id 1)", "ID-7",
       [](DmiSideTest* t, uint32_t) {
         memsp::Component c = SpComponent("ID-7", "", "");
         c.id = 1;
         return t->sp_->Add(c);
       },
       false},
      {"nothing matches", "ID-7",
       [](DmiSideTest* t, uint32_t) {
         (void)t->sp_->Add(SpComponent("other", "P", ""));
         return 0u;
       },
       false},
      // An empty identifier would match every pragma and class.
      {"an empty identifier", "",
       [](DmiSideTest* t, uint32_t) {
         (void)t->sp_->Add(SpComponent("other", "any pragma", ""));
         return 0u;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sp_ = std::make_unique<memsp::CMemorySp>(scratch_.dir());
    Make();
    const uint32_t own = Start();
    AddMapped(kC, c.identifier, 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
    const uint32_t expected = c.arrange(this, own);
    bool inhibited = false;
    EXPECT_EQ(expected, ma_->FindSpComponent(kC, &inhibited));
    EXPECT_EQ(c.inhibited, inhibited);
  }
}

TEST_F(DmiSideTest, ActivationInstallsServesAndHotwiresAComponent) {
  const uint32_t own = Start();
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {1}, {{1, 1, "Index", true}, {2, 8, "Name"}}, 2);
  AddMapped(kC, "ID-7", 9, "Acme|Scalar|001", {}, {{1, 5, "Count"}}, 1);
  EXPECT_EQ(1u, ma_->ActivateMappedComponents(0));
  const std::vector<memsp::Component> mapped = Mapped(own);
  ASSERT_EQ(1u, mapped.size());
  const memsp::Component& sp = mapped[0];
  EXPECT_EQ("Disks", sp.name);
  ASSERT_EQ(3u, sp.groups.size());  // ComponentID, the identifier's group is the pragma
  EXPECT_EQ("Acme|Disk|001", sp.groups[1].className);
  EXPECT_EQ(std::vector<uint32_t>{1}, sp.groups[1].keys);
  EXPECT_EQ("Acme|Scalar|001", sp.groups[2].className);
  // The database took the service provider's ids.
  ComponentInfo* info = db_->GetComponentInfo(sp.id);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(ComponentState::kActivated, info->state);
  EXPECT_NE(nullptr, db_->GetGroupInfo(sp.id, sp.groups[1].id));
  EXPECT_NE(nullptr, db_->GetGroupInfo(sp.id, sp.groups[2].id));
  EXPECT_EQ(nullptr, db_->GetComponentInfo(kC));
  EXPECT_NE(0u, info->registration);
  EXPECT_EQ(1u, HotwireRows(own, 5));
  EXPECT_TRUE(ma_->IsHotwired(sp.id));
  // A second activation finds nothing to do.
  EXPECT_EQ(0u, ma_->ActivateMappedComponents(0));
}

TEST_F(DmiSideTest, AGroupAddedLaterIsInstalledIntoTheFoundComponent) {
  const uint32_t own = Start();
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  // The next run's view has a second group.
  Make();
  ASSERT_TRUE(ma_->Register());
  (void)ma_->GetOwnComponentId();
  ma_->ClearHotwireList();
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
  AddMapped(kC, "ID-7", 8, "Acme|Later|001", {}, {{1, 5, "Count"}}, 1);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const std::vector<memsp::Component> mapped = Mapped(own);
  ASSERT_EQ(1u, mapped.size());
  ASSERT_EQ(3u, mapped[0].groups.size());
  EXPECT_EQ("Acme|Later|001", mapped[0].groups[2].className);
  EXPECT_EQ(2u, db_->GetGroupCount(mapped[0].id));
}

// A view's list emptied leaves its component without groups (kUnmapped, as
// the view-change handler makes it): nothing is uninstalled, no inhibition
// is read into it, and a list given again is served in the same component.
TEST_F(DmiSideTest, AViewEmptiedAndListedAgainIsServedInItsComponent) {
  const uint32_t own = Start();
  const auto list = [&](uint32_t c) {
    AddMapped(c, "ID-7", db_->NextFreeGroupId(c), "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
    AddMapped(c, "ID-7", db_->NextFreeGroupId(c), "Acme|Tape|001", {}, {{1, 8, "Name"}}, 1);
  };
  list(kC);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const memsp::Component first = Mapped(own)[0];
  const uint32_t sp = first.id;
  ASSERT_EQ(3u, first.groups.size());
  // The empty list: its groups go, the component stays without them.
  for (uint32_t g = db_->NextGroup(sp, 0); g != 0; g = db_->NextGroup(sp, 0)) db_->RemoveGroup(sp, g);
  (void)ci_->UnregisterByHandle(db_->GetComponentInfo(sp)->registration);
  (void)ma_->RemoveFromHotwireList(sp);
  db_->SetComponentState(sp, ComponentState::kUnmapped);
  ma_->Reconcile();
  ASSERT_EQ(1u, Mapped(own).size());
  EXPECT_EQ(sp, Mapped(own)[0].id);
  ASSERT_NE(nullptr, db_->GetComponentInfo(sp));
  EXPECT_EQ(ComponentState::kUnmapped, db_->GetComponentInfo(sp)->state);
  // Listed again.
  list(sp);
  EXPECT_EQ(1u, ma_->ActivateMappedComponents(sp));
  const std::vector<memsp::Component> mapped = Mapped(own);
  ASSERT_EQ(1u, mapped.size());
  EXPECT_EQ(sp, mapped[0].id);
  ASSERT_NE(nullptr, db_->GetComponentInfo(sp));
  EXPECT_EQ(ComponentState::kActivated, db_->GetComponentInfo(sp)->state);
  for (const memsp::Group& g : first.groups) {
    if (g.id == 1) continue;
    ASSERT_NE(nullptr, db_->GetGroupInfo(sp, g.id)) << g.className;
    EXPECT_EQ(g.className, platform::Utf8FromU16(db_->GetGroupInfo(sp, g.id)->groupClass.View()));
  }
  EXPECT_TRUE(ma_->IsHotwired(sp));
  EXPECT_EQ(0, scratch_.Count("has been disabled by user intervention"));
}

// A view made without a list (kUnmapped from its discovery) that is given
// one later is installed and served as a view made with it.
TEST_F(DmiSideTest, AViewWithoutGroupsGivenAListIsServed) {
  const uint32_t own = Start();
  ComponentInfo* info = toolbox_->NewComponentInfo();
  (void)info->componentId.SetAnsi("ID-7");
  (void)info->relativePath.SetAnsi("DmiComponentView.Id=\"c1\"");
  db_->SetComponentInfo(kC, info);
  db_->SetComponentState(kC, ComponentState::kUnmapped);
  EXPECT_EQ(0u, ma_->ActivateMappedComponents(0));
  ma_->Reconcile();
  EXPECT_TRUE(Mapped(own).empty());
  AddMapped(kC, "ID-7", db_->NextFreeGroupId(kC), "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
  EXPECT_EQ(1u, ma_->ActivateMappedComponents(kC));
  ma_->Reconcile();
  const std::vector<memsp::Component> mapped = Mapped(own);
  ASSERT_EQ(1u, mapped.size());
  ASSERT_NE(nullptr, db_->GetComponentInfo(mapped[0].id));
  EXPECT_EQ(ComponentState::kActivated, db_->GetComponentInfo(mapped[0].id)->state);
  EXPECT_TRUE(ma_->IsHotwired(mapped[0].id));
}

TEST_F(DmiSideTest, TwoGroupsOfOneClassMergeWithUniqueKeys) {
  const uint32_t own = Start();
  memsp::Component c = SpComponent("ID-7", "", "Acme|Disk|001");
  c.groups[1].keys = {1};
  const uint32_t sp = sp_->Add(c);
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {1}, {{1, 1, "Index", true}, {2, 8, "Name"}}, 2);
  AddMapped(kC, "ID-7", 8, "Acme|Disk|001", {1}, {{1, 1, "Index", true}, {2, 8, "Name"}}, 2);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  EXPECT_EQ(1u, db_->GetGroupCount(sp));
  CKeyedList* rows = db_->GetRowList(sp, 2, 1);
  ASSERT_NE(nullptr, rows);
  EXPECT_EQ(4u, rows->Count());
  std::set<std::u16string> keys;
  uint32_t k = 0;
  for (auto* cell = static_cast<CellInfo*>(rows->First(&k)); cell != nullptr;
       cell = static_cast<CellInfo*>(rows->Next(&k))) {
    ASSERT_NE(nullptr, cell->keyValues);
    keys.insert(std::u16string(cell->keyValues->FindString(1)->View()));
  }
  EXPECT_EQ(4u, keys.size());
  EXPECT_EQ(1u, Mapped(own).size());
}

// Every DMI call of an activation fails in turn; a fresh run over the same
// service provider then ends with one component, every group and one
// hot-wire row.
TEST_F(DmiSideTest, InterruptedActivationIsCompletedByTheNextRun) {
  for (uint32_t k = 1;; ++k) {
    SCOPED_TRACE("call " + std::to_string(k));
    sp_ = std::make_unique<memsp::CMemorySp>(scratch_.dir());
    Make();
    const uint32_t own = Start();
    AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {1}, {{1, 1, "Index", true}, {2, 8, "Name"}}, 2);
    AddMapped(kC, "ID-7", 9, "Acme|Scalar|001", {}, {{1, 5, "Count"}}, 1);
    sp_->callCount = 0;
    sp_->failAt = k;
    (void)ma_->ActivateMappedComponents(0);
    const bool fired = sp_->callCount >= k;
    sp_->failAt = 0;
    // No group goes to a component that was not installed.
    const std::vector<std::string> calls = sp_->calls;
    const size_t failed = calls.size() - (sp_->callCount - k) - 1;
    if (fired && calls[failed] == "DmiAddComponent") {
      EXPECT_EQ(calls.end(), std::find(calls.begin() + failed, calls.end(), "DmiAddGroup"));
    }

    Make();
    ASSERT_TRUE(ma_->Register());
    ASSERT_EQ(own, ma_->GetOwnComponentId());
    ma_->ClearHotwireList();
    AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {1}, {{1, 1, "Index", true}, {2, 8, "Name"}}, 2);
    AddMapped(kC, "ID-7", 9, "Acme|Scalar|001", {}, {{1, 5, "Count"}}, 1);
    EXPECT_EQ(1u, ma_->ActivateMappedComponents(0));
    const std::vector<memsp::Component> mapped = Mapped(own);
    ASSERT_EQ(1u, mapped.size());
    EXPECT_EQ(3u, mapped[0].groups.size());
    EXPECT_EQ(2u, db_->GetGroupCount(mapped[0].id));
    EXPECT_EQ(1u, HotwireRows(own, 5));
    if (!fired) break;
  }
}

TEST_F(DmiSideTest, AViewChangeWhileTheProviderIsAwayIsServedWhenItIsBack) {
  // The retry comes soon in this test.
  const MapperTimings saved = GetMapperTimings();
  MapperTimings quick = saved;
  quick.activationRetryMs = 10;
  SetMapperTimingsForTest(quick);
  Make();
  const uint32_t own = Start();
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
  AddMapped(kC, "ID-7", 9, "Acme|Scalar|001", {}, {{1, 5, "Count"}}, 1);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const uint32_t sp = Mapped(own)[0].id;
  const uint32_t scalar = Mapped(own)[0].groups[2].id;

  // The provider stops; the view loses a group and the component waits
  // for activation again, as a view change leaves it. Every call fails,
  // the hot-wire row of the component stays behind.
  sp_->away = true;
  db_->RemoveGroup(sp, scalar);
  db_->SetComponentState(sp, ComponentState::kMapped);
  (void)ci_->UnregisterByHandle(db_->GetComponentInfo(sp)->registration);
  EXPECT_FALSE(ma_->RemoveFromHotwireList(sp));
  EXPECT_EQ(0u, ma_->ActivateMappedComponents(sp));
  ASSERT_NE(nullptr, db_->GetComponentInfo(sp)) << "no refusal came, nothing is inhibited";
  EXPECT_EQ(ComponentState::kMapped, db_->GetComponentInfo(sp)->state);
  EXPECT_EQ(0, scratch_.Count("Component removed from internal db\n"));
  // The retry asks the event thread for an activation, and again while
  // the provider stays away.
  const auto activations = [&] {
    std::lock_guard<std::mutex> lock(requests_.mu);
    return std::count_if(requests_.events.begin(), requests_.events.end(),
                         [](const FakeRequests::Post& p) { return p.command == kCmdSettle; });
  };
  for (int i = 0; i < 5000 && activations() == 0; ++i) platform::SleepMs(2);
  ASSERT_EQ(1, activations());
  EXPECT_EQ(0u, ma_->ActivateMappedComponents(0));
  for (int i = 0; i < 5000 && activations() == 1; ++i) platform::SleepMs(2);
  ASSERT_EQ(2, activations());

  // Back: the next activation serves the component with the group
  // that is left, under the same id.
  sp_->away = false;
  EXPECT_EQ(1u, ma_->ActivateMappedComponents(0));
  ComponentInfo* info = db_->GetComponentInfo(sp);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(ComponentState::kActivated, info->state);
  EXPECT_NE(0u, info->registration);
  EXPECT_EQ(1u, db_->GetGroupCount(sp));
  EXPECT_EQ(1u, Mapped(own).size());
  EXPECT_TRUE(ma_->IsHotwired(sp));
  EXPECT_EQ(1u, HotwireRows(own, 5));
  SetMapperTimingsForTest(saved);
}

// Views deleted where no deletion handler could finish its work: after the
// next whole activation and its reconciliation the mapper serves exactly
// the views left, table 5 lists exactly those, and the component of each
// view that went is uninstalled, its registration gone.
TEST_F(DmiSideTest, ReconciliationLeavesExactlyTheViewsLeft) {
  const MapperTimings saved = GetMapperTimings();
  MapperTimings quick = saved;
  quick.activationRetryMs = 10;
  SetMapperTimingsForTest(quick);
  const auto twoViews = [this] {
    AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
    AddMapped(kC + 1, "ID-8", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
    (void)db_->GetComponentInfo(kC + 1)->relativePath.SetAnsi("DmiComponentView.Id=\"c8\"");
  };
  const auto activations = [this] {
    std::lock_guard<std::mutex> lock(requests_.mu);
    return std::count_if(requests_.events.begin(), requests_.events.end(),
                         [](const FakeRequests::Post& p) { return p.command == kCmdSettle; });
  };
  const struct Case {
    const char* what;
    // Leaves the mapper of a run in which only view ID-7 is left; the id
    // of ID-8's component comes in.
    std::function<void(DmiSideTest*, uint32_t eight)> churn;
  } cases[] = {
      {"gone while the mapper was killed",
       [&](DmiSideTest* t, uint32_t) {
         t->Make();
         (void)t->Start();
         t->ma_->ClearHotwireList();
         t->AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
         ASSERT_EQ(1u, t->ma_->ActivateMappedComponents(0));
       }},
      {"deleted while the mapper was stopped cleanly",
       [&](DmiSideTest* t, uint32_t) {
         // The clean stop clears table 5; the next run meets only ID-7.
         t->ma_->ClearHotwireList();
         t->Make();
         (void)t->Start();
         t->ma_->ClearHotwireList();
         t->AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
         ASSERT_EQ(1u, t->ma_->ActivateMappedComponents(0));
       }},
      {"deleted before the subscriptions were made",
       [](DmiSideTest* t, uint32_t) { t->goneViews_.insert("DmiComponentView.Id=\"c8\""); }},
      {"deleted while the service provider was away",
       [&](DmiSideTest* t, uint32_t eight) {
         // The deletion handler's steps, every call refused.
         t->sp_->away = true;
         const int before = activations();
         (void)t->ci_->UnregisterByHandle(t->db_->GetComponentInfo(eight)->registration);
         t->db_->RemoveComponent(eight);
         EXPECT_FALSE(t->ma_->RemoveFromHotwireList(eight));
         t->ma_->UninstallComponent(eight);
         for (int i = 0; i < 5000 && activations() == before; ++i) platform::SleepMs(2);
         ASSERT_EQ(before + 1, activations()) << "the uninstall is retried";
         t->sp_->away = false;
         (void)t->ma_->ActivateMappedComponents(0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sp_ = std::make_unique<memsp::CMemorySp>(scratch_.dir());
    goneViews_.clear();
    Make();
    const uint32_t own = Start();
    ma_->ClearHotwireList();
    twoViews();
    ASSERT_EQ(2u, ma_->ActivateMappedComponents(0));
    ASSERT_EQ(2u, Mapped(own).size());
    const uint32_t seven = Mapped(own)[0].id;
    const uint32_t eight = Mapped(own)[1].id;
    c.churn(this, eight);
    // Beside them a view without groups (kUnmapped), which no activation
    // takes: it is left as it is and keeps nothing else waiting.
    ComponentInfo* unmapped = toolbox_->NewComponentInfo();
    (void)unmapped->componentId.SetAnsi("ID-9");
    (void)unmapped->relativePath.SetAnsi("DmiComponentView.Id=\"c9\"");
    db_->SetComponentInfo(kC + 9, unmapped);
    db_->SetComponentState(kC + 9, ComponentState::kUnmapped);
    ma_->Reconcile();

    const std::vector<memsp::Component> mapped = Mapped(own);
    ASSERT_EQ(1u, mapped.size()) << "the component of the view that went is uninstalled";
    EXPECT_EQ(seven, mapped[0].id);
    EXPECT_EQ(nullptr, db_->GetComponentInfo(eight));
    ASSERT_NE(nullptr, db_->GetComponentInfo(seven));
    EXPECT_EQ(ComponentState::kActivated, db_->GetComponentInfo(seven)->state);
    EXPECT_EQ(1u, HotwireRows(own, 5));
    EXPECT_TRUE(ma_->IsHotwired(seven));
    for (const auto& [handle, r] : sp_->registrations) {
      EXPECT_TRUE(r.info.compId == own || r.info.compId == seven) << "a registration of " << r.info.compId;
    }
    ASSERT_NE(nullptr, db_->GetComponentInfo(kC + 9));
    EXPECT_EQ(ComponentState::kUnmapped, db_->GetComponentInfo(kC + 9)->state);
    // Settled: another reconciliation changes nothing.
    ma_->Reconcile();
    EXPECT_EQ(1u, Mapped(own).size());
    EXPECT_EQ(1u, HotwireRows(own, 5));
  }
  SetMapperTimingsForTest(saved);
}

// What an earlier run served is uninstalled when no view claims it, but
// only while it is still that component: another account can add rows to
// table 5 (only the mapper's record counts), the service provider gives a
// freed id again, and an inhibited component is the user's to keep.
TEST_F(DmiSideTest, AnEarlierRunsComponentIsUninstalledOnlyWhileItIsStillThatComponent) {
  const auto hex = [](const std::string& bytes) {
    std::string out;
    for (const unsigned char b : bytes) {
      out.push_back("0123456789ABCDEF"[b >> 4]);
      out.push_back("0123456789ABCDEF"[b & 0xF]);
    }
    return out;
  };
  const std::string record = scratch_.dir() + kServedRecordFile;
  const auto recordOf = [&](uint32_t id, const std::string& name) {
    const std::string text = "[Served]\n" + std::to_string(id) + "=" + hex(name) + "\n";
    ASSERT_TRUE(platform::WriteWholeFile(record, text.data(), text.size()));
  };
  const struct Case {
    const char* what;
    // Leaves the trace of the earlier run about component `x` ("Disks").
    std::function<void(DmiSideTest*, uint32_t own, uint32_t x)> earlier;
    bool kept;
    uint32_t watched;  // 0: x
    bool viewWithoutGroups = false;  // the next run has x's view, with no group
  } cases[] = {
      {"recorded under its name", [&](DmiSideTest*, uint32_t, uint32_t x) {
         recordOf(x, "Disks");
       }, false, 0},
      {"recorded, its view now without groups", [&](DmiSideTest*, uint32_t, uint32_t x) {
         recordOf(x, "Disks");
       }, true, 0, true},
      {"a forged row of table 5 and no record", [](DmiSideTest* t, uint32_t own, uint32_t x) {
         t->sp_->Find(own)->FindGroup(5)->rows[x] = "Disks";
       }, true, 0},
      {"a forged row of table 5 beside a record under another name",
       [&](DmiSideTest* t, uint32_t own, uint32_t x) {
         t->sp_->Find(own)->FindGroup(5)->rows[x] = "Disks";
         recordOf(x, "Tapes");
       }, true, 0},
      {"recorded under another name", [&](DmiSideTest*, uint32_t, uint32_t x) {
         recordOf(x, "Tapes");
       }, true, 0},
      {"a forged row of table 5 under another name", [](DmiSideTest* t, uint32_t own, uint32_t x) {
         t->sp_->Find(own)->FindGroup(5)->rows[x] = "Tapes";
       }, true, 0},
      {"inhibited", [&](DmiSideTest* t, uint32_t own, uint32_t x) {
         recordOf(x, "Disks");
         t->sp_->Find(own)->FindGroup(4)->rows[x] = "Disks";
       }, true, 0},
      {"the service provider's own in table 5", [&](DmiSideTest* t, uint32_t own, uint32_t) {
         t->sp_->Find(own)->FindGroup(5)->rows[1] = "Service Layer";
         recordOf(1, "Service Layer");
       }, true, 1},
      {"the mapper's own in table 5", [&](DmiSideTest* t, uint32_t own, uint32_t) {
         t->sp_->Find(own)->FindGroup(5)->rows[own] = "Tessaly DMI Mapper";
         recordOf(own, "Tessaly DMI Mapper");
       }, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::DeleteFile(record);
    sp_ = std::make_unique<memsp::CMemorySp>(scratch_.dir());
    memsp::Component provider = SpComponent("Service Layer", "", "Acme|Layer|001");
    provider.id = 1;
    (void)sp_->Add(provider);
    Make();
    const uint32_t own = Start();
    const uint32_t x = sp_->Add(SpComponent("Disks", "", "Acme|Disk|001"));
    ASSERT_EQ("Tessaly DMI Mapper", sp_->Find(own)->name);
    const int ignoredBefore =
        scratch_.Count("Hot-wire list row of component " + std::to_string(x) + " ignored");
    c.earlier(this, own, x);
    // The next run: no view claims x, or its view has no group.
    const auto nextRun = [&] {
      Make();
      ASSERT_EQ(own, Start());
      ma_->ClearHotwireList();
      if (!c.viewWithoutGroups) return;
      ComponentInfo* info = toolbox_->NewComponentInfo();
      (void)info->componentId.SetAnsi("Acme|Disk|001");
      db_->SetComponentInfo(kC, info);
      db_->SetComponentState(kC, ComponentState::kUnmapped);
    };
    nextRun();
    EXPECT_EQ(0u, ma_->ActivateMappedComponents(0));
    ma_->Reconcile();
    const uint32_t watched = c.watched == 0 ? x : c.watched == 1 ? 1 : own;
    EXPECT_EQ(c.kept, sp_->Find(watched) != nullptr);
    const std::string ignored = "Hot-wire list row of component " + std::to_string(x) + " ignored";
    EXPECT_EQ(std::string(c.what).find("forged") != std::string::npos ? 1 : 0,
              scratch_.Count(ignored) - ignoredBefore);
    EXPECT_NE(nullptr, sp_->Find(1));
    EXPECT_NE(nullptr, sp_->Find(own));
    // Settled: the record no longer lists what was looked at.
    nextRun();
    ma_->Reconcile();
    EXPECT_EQ(c.kept, sp_->Find(watched) != nullptr);
  }
}

// A row of table 5 names a component of the service provider only when the
// mapper served it: a component still waiting for activation has an id of
// the mapping database alone, and its view's deletion uninstalls nothing.
TEST_F(DmiSideTest, AViewDeletedBeforeActivationUninstallsNothing) {
  const uint32_t own = Start();
  const uint32_t other = sp_->Add(SpComponent("Other", "", "Acme|Other|001"));
  AddMapped(other, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
  db_->RemoveComponent(other);
  ma_->UninstallComponent(other);
  ASSERT_EQ(1u, Mapped(own).size());
  EXPECT_EQ(other, Mapped(own)[0].id);
}

// A unicode view keeps its component over restarts wherever its
// identifier is held, each compared in the UCS-2 of the installed text.
TEST_F(DmiSideTest, AUnicodeViewIsFoundAgainAtEveryRestart) {
  const struct Case {
    const char* what;
    const char* name;  // UTF-8; empty: none
    const char* pragma;
    const char* identifier;  // UTF-8
  } cases[] = {
      {"name and pragma: the identifier group", "\xce\xa9mega \xe2\x98\xba box", "SNMP:1.3.6.1", "ID-7"},
      {"name only: the identifier is the pragma", "\xce\xa9mega box", "", "Station \xe2\x82\xac"},
      {"neither: the identifier is the name", "", "", "Unicode Station \xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sp_ = std::make_unique<memsp::CMemorySp>(scratch_.dir());
    language_ = "en|US|unicode";
    viewName_ = c.name;
    pragma_ = c.pragma;
    Make();
    const uint32_t own = Start();
    uint32_t first = 0;
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      if (run > 0) {
        Make();
        ASSERT_TRUE(ma_->Register());
        ASSERT_EQ(own, ma_->GetOwnComponentId());
        ma_->ClearHotwireList();
      }
      AddMapped(kC, "", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
      ComponentInfo* info = db_->GetComponentInfo(kC);
      const std::u16string identifier = platform::U16FromUtf8(c.identifier);
      (void)info->componentId.SetText(identifier.data(), static_cast<uint32_t>(identifier.size()));
      info->unicode = 1;
      EXPECT_EQ(1u, ma_->ActivateMappedComponents(0));
      ma_->Reconcile();
      const std::vector<memsp::Component> mapped = Mapped(own);
      ASSERT_EQ(1u, mapped.size());
      if (run == 0) first = mapped[0].id;
      EXPECT_EQ(first, mapped[0].id);
      EXPECT_NE(nullptr, db_->GetComponentInfo(first));
    }
  }
}

TEST_F(DmiSideTest, InhibitDropsTheRegistrationAndEnableOnlyTheRow) {
  const uint32_t own = Start();
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const uint32_t sp = Mapped(own)[0].id;
  const size_t registrations = sp_->registrations.size();
  EXPECT_EQ(0u, ma_->InhibitHotwire(sp));
  EXPECT_TRUE(ma_->IsHotwireInhibited(sp));
  EXPECT_FALSE(ma_->IsHotwired(sp));
  EXPECT_EQ(registrations - 1, sp_->registrations.size());
  EXPECT_EQ(0u, ma_->RemoveHotwireInhibit(sp));
  EXPECT_FALSE(ma_->IsHotwireInhibited(sp));
  EXPECT_EQ(registrations - 1, sp_->registrations.size());
  // The next activation of an inhibited component removes it with the
  // user's message.
  EXPECT_EQ(0u, ma_->InhibitHotwire(sp));
  Make();
  ASSERT_TRUE(ma_->Register());
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
  EXPECT_EQ(0u, ma_->ActivateMappedComponents(0));
  EXPECT_EQ(nullptr, db_->GetComponentInfo(kC));
  EXPECT_EQ(1, scratch_.Count("Hot-wiring for DMI Component " + std::to_string(sp) +
                              " has been disabled by user intervention\n"));
}

TEST_F(DmiSideTest, DeletionsAreHandedToTheWorker) {
  const uint32_t own = Start();
  AddMapped(kC, "ID-7", 7, "Acme|Disk|001", {}, {{1, 8, "Name"}}, 1);
  ASSERT_EQ(1u, ma_->ActivateMappedComponents(0));
  const uint32_t sp = Mapped(own)[0].id;
  (void)CDmiMAClient::OnGroupDeleted(7, nullptr, sp, 2);
  (void)CDmiMAClient::OnComponentDeleted(7, nullptr, sp);
  (void)CDmiMAClient::OnComponentDeleted(7, nullptr, 4242);  // unknown: nothing
  (void)CDmiMAClient::OnGroupDeleted(7, nullptr, own, 5);
  (void)CDmiMAClient::OnComponentDeleted(7, nullptr, own);
  ASSERT_EQ(4u, requests_.posts.size());
  EXPECT_EQ(kCmdMappedGroupDeleted, requests_.posts[0].command);
  EXPECT_EQ(sp, requests_.posts[0].component);
  EXPECT_EQ(2u, requests_.posts[0].group);
  EXPECT_EQ(kCmdMappedComponentDeleted, requests_.posts[1].command);
  EXPECT_EQ(kCmdOwnGroupDeleted, requests_.posts[2].command);
  EXPECT_EQ(kCmdReinstallOwnComponent, requests_.posts[3].command);
  EXPECT_EQ(0u, ma_->CachedOwnComponentId());
}

TEST_F(DmiSideTest, SchemaQuestions) {
  const uint32_t own = Start();
  CDmiStringValue cls;
  (void)cls.SetAnsi("Quennel|Tessaly Hotwire Inhibitor Table|001");
  std::unique_ptr<uint32_t[]> components(ma_->ListComponentIdsByClass(cls));
  ASSERT_NE(nullptr, components);
  EXPECT_EQ(own, components[0]);
  EXPECT_EQ(0u, components[1]);
  EXPECT_EQ(1u, ma_->GetAttributeTypeByClass(cls, 1));
  EXPECT_EQ(8u, ma_->GetAttributeTypeByClass(cls, 2));
  EXPECT_EQ(2u, ma_->GetAttributeAccessByClass(cls, 2));
  DmiAttributeIds* keys = ma_->GetKeyIdsByClass(cls);
  ASSERT_NE(nullptr, keys);
  EXPECT_EQ(1u, keys->size);
  (void)DmiFreeAttributeIds(keys, nullptr);
  EXPECT_TRUE(ma_->IsMapperClassComponent(own));
  CDmiStringValue none;
  (void)none.SetAnsi("No|Such|001");
  EXPECT_EQ(0u, ma_->GetAttributeTypeByClass(none, 1));
  EXPECT_EQ(nullptr, ma_->GetKeyIdsByClass(none));
}

}  // namespace

namespace {

// The record of served components gives every name back byte for byte and
// passes the lines it cannot read.
TEST(ServedRecordTest, NamesReadBackByteForByteAndOddLinesArePassed) {
  mappertest::ScratchFolder scratch(false);
  const std::string path = scratch.dir() + kServedRecordFile;
  std::string every;
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  CServedRecord record(path);
  EXPECT_TRUE(record.Load().empty()) << "no file yet";
  const CServedRecord::Entries entries = {{7, every}, {4294967295u, ""}, {12, " =[x];\r\n"}};
  ASSERT_TRUE(record.Save(entries));
  EXPECT_EQ(entries, CServedRecord(path).Load());
  std::string text;
  ASSERT_TRUE(platform::ReadWholeFile(path, &text));
  text += "0=41\n4294967296=41\nx=41\n9=4\n10=ZZ\n 11 = 4142 \n";
  ASSERT_TRUE(platform::WriteWholeFile(path, text.data(), text.size()));
  CServedRecord::Entries read = entries;
  read[11] = "AB";
  EXPECT_EQ(read, CServedRecord(path).Load());
  // A record made from the file keeps it; another set replaces it.
  CServedRecord again(path);
  ASSERT_TRUE(again.Save(again.Load()));
  ASSERT_TRUE(again.Save({{3, "Disks"}}));
  EXPECT_EQ((CServedRecord::Entries{{3, "Disks"}}), CServedRecord(path).Load());
}

}  // namespace
