// Associations: the enumeration of associated objects with its cache, the
// walker along AssociationPath chains, and the dependencies of group views
// on one another with the removal of groups that lose theirs.
#include "mapper/wmi/association_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "tests/mapper/core/test_arrays.h"
#include "tests/mapper/wmi/view_side_fixture.h"

namespace {

using maptest::Array;
using mappertest::Utf8;
using platform::ComPtr;
using platform::IWbemClassObject;

// The repository for these tests: Tank/Valve and Disk/DiskPartition pairs whose key texts and
// class names contain one another, an S-A-B-D and S-C chain for walks, a Part hierarchy with a
// subclassed association, and, in a second namespace, view classes whose AssociatedViews qualifier
// is a text or an array.
constexpr char kMof[] = R"(
class Tank { [key] uint32 Num; };
class Valve { [key] string Id; };
[Association] class TankValve { [key] Tank ref Antecedent; [key] Valve ref Dependent; };
instance of Tank { Num = 1; };
instance of Tank { Num = 10; };
instance of Valve { Id = "v10"; };
instance of TankValve { Antecedent = "Tank.Num=10"; Dependent = "Valve.Id=\"v10\""; };

class Disk { [key] string Id; };
class DiskPartition { [key] string Id; };
[Association] class DiskHasPartition { [key] Disk ref Antecedent; [key] DiskPartition ref Dependent; };
instance of Disk { Id = "d"; };
instance of DiskPartition { Id = "p"; };
instance of DiskHasPartition { Antecedent = "Disk.Id=\"d\""; Dependent = "DiskPartition.Id=\"p\""; };

class S { [key] string K; };
class A { [key] string K; };
class B { [key] string K; };
class C { [key] string K; };
class D { [key] string K; };
[Association] class SA { [key] S ref Antecedent; [key] A ref Dependent; };
[Association] class AB { [key] A ref Antecedent; [key] B ref Dependent; };
[Association] class SC { [key] S ref Antecedent; [key] C ref Dependent; };
[Association] class BD { [key] B ref Antecedent; [key] D ref Dependent; };
instance of S { K = "s1"; };
instance of S { K = "s2"; };
instance of A { K = "a1"; };
instance of A { K = "a2"; };
instance of A { K = "a3"; };
instance of B { K = "b1"; };
instance of B { K = "b2"; };
instance of B { K = "b3"; };
instance of B { K = "b4"; };
instance of C { K = "c1"; };
instance of D { K = "d1"; };
instance of D { K = "d2"; };
instance of D { K = "d3"; };
instance of SA { Antecedent = "S.K=\"s1\""; Dependent = "A.K=\"a1\""; };
instance of SA { Antecedent = "S.K=\"s1\""; Dependent = "A.K=\"a2\""; };
instance of SA { Antecedent = "S.K=\"s2\""; Dependent = "A.K=\"a3\""; };
instance of AB { Antecedent = "A.K=\"a1\""; Dependent = "B.K=\"b1\""; };
instance of AB { Antecedent = "A.K=\"a2\""; Dependent = "B.K=\"b2\""; };
instance of AB { Antecedent = "A.K=\"a2\""; Dependent = "B.K=\"b3\""; };
instance of AB { Antecedent = "A.K=\"a3\""; Dependent = "B.K=\"b4\""; };
instance of SC { Antecedent = "S.K=\"s1\""; Dependent = "C.K=\"c1\""; };
instance of BD { Antecedent = "B.K=\"b1\""; Dependent = "D.K=\"d1\""; };
instance of BD { Antecedent = "B.K=\"b2\""; Dependent = "D.K=\"d2\""; };
instance of BD { Antecedent = "B.K=\"b3\""; Dependent = "D.K=\"d3\""; };

class Part { [key] string K; };
class Gear : Part {};
class Bolt : Part {};
[Association] class PartLink { [key] Part ref Antecedent; [key] Part ref Dependent; };
[Association] class StrongLink : PartLink {};
instance of Gear { K = "g1"; }; instance of Gear { K = "g2"; }; instance of Gear { K = "g3"; };
instance of Bolt { K = "b1"; }; instance of Bolt { K = "b2"; };
instance of PartLink { Antecedent = "Bolt.K=\"b1\""; Dependent = "Gear.K=\"g2\""; };
instance of PartLink { Antecedent = "Bolt.K=\"b2\""; Dependent = "Bolt.K=\"b1\""; };
instance of PartLink { Antecedent = "Gear.K=\"g1\""; Dependent = "Bolt.K=\"b1\""; };
instance of StrongLink { Antecedent = "Bolt.K=\"b1\""; Dependent = "Gear.K=\"g3\""; };

#pragma namespace("\\\\.\\root\\DmiNodes\\MappedToDmi")
class VA {};
[AssociatedViews("VA")] class DepText {};
[AssociatedViews{"VA", "VB"}] class DepArray {};
[AssociatedViews("DepText")] class DepOnDep {};
)";

// A string list of the given texts.
std::unique_ptr<CStringList> List(std::initializer_list<const char16_t*> items) {
  auto list = std::make_unique<CStringList>(kStringListType);
  // Each text is appended under the list's next free key, so the list holds the texts in the order
  // given; AppendString's result is ignored.
  for (const char16_t* item : items) (void)list->AppendString(list->NextFreeKey(), new CDmiStringValue(item));
  return list;
}

// Fixture over the view-side test base with kMof loaded; its helpers turn enumerations and walks
// into space-separated path texts, so the tests compare plain strings.
class AssociationsTest : public mappertest::ViewSideTest {
 protected:
  AssociationsTest() : ViewSideTest(kMof) {}

  ComPtr<IWbemClassObject> Instance(std::u16string_view path) {
    // Instances are looked up by relative path in kCimv2Ns, the namespace every enumeration and
    // walk here is given.
    return Object(mappertest::kCimv2Ns, path);
  }
  // The enumeration's result as text.
  std::string Associated(std::u16string_view start, const char16_t* resultClass,
                         std::initializer_list<const char16_t*> associations) {
    auto list = List(associations);
    // The unique_ptr frees the returned list on every path; the association list built above must
    // outlive the call.
    std::unique_ptr<CStringList> found(
        ma_->EnumerateAssociators(Instance(start).Get(), resultClass, mappertest::kCimv2Ns, list.get()));
    return Texts(found.get());
  }
  int EnumerationsOf(std::u16string_view cls) {
    // Counts how often the fake WMI was asked to enumerate exactly the class cls, which is how the
    // tests see the association cache at work.
    auto all = wmi_.Enumerations();
    return static_cast<int>(std::count(all.begin(), all.end(), std::u16string(cls)));
  }
  // Every result list of a walk, each in brackets.
  std::string WalkAll(std::u16string_view start, const char16_t* target) {
    // All four association classes of the chain fixture are offered to every walk, so the loaded
    // path and the target alone decide which links are followed.
    auto associations = List({u"SA", u"AB", u"SC", u"BD"});
    std::unique_ptr<CStringList> list(
        paths_->Walk(Instance(start).Get(), target, mappertest::kCimv2Ns, associations.get()));
    // A walk with no first list prints "<null>", unlike "[]" for a list with no objects, so the
    // tests can tell a target in no chain from a chain that reached nothing.
    if (list == nullptr) return "<null>";
    std::string out;
    while (list != nullptr) {
      out += "[" + Texts(list.get()) + "]";
      // NextResult hands over the walk's next list, or null once all are given; each list is freed
      // as the next one replaces it.
      list.reset(paths_->NextResult());
    }
    return out;
  }
  void LoadPath(std::vector<const char16_t*> classes) {
    // The start class is S, so every path loaded through this helper starts its chains at S; a
    // failed load fails the test.
    Array path(std::move(classes));
    CDmiStringValue start(u"S");
    ASSERT_TRUE(paths_->Load(path.psa, &start));
  }
};

// This test uses the base fixture's repository, not kMof. The result class is given in lower case,
// yet the call returns Lab_DiskDrive and Lab_SolidStateDisk objects.
TEST_F(AssociationsTest, FindsTheFixtureMachinesDisksThroughTheirSystem) {
  EXPECT_EQ("Lab_DiskDrive.DeviceID=\"DISK0\" Lab_DiskDrive.DeviceID=\"DISK1\" "
            "Lab_SolidStateDisk.DeviceID=\"SSD0\"",
            Associated(u"Lab_ComputerSystem.Name=\"LAB1\"", u"lab_diskdrive", {u"Lab_SystemDevice"}));
}

// The first TankValve enumeration is cached. The second call adds no TankValve enumeration and
// none for the unknown class, and only ClearAssociationEnumerators makes the next call enumerate
// TankValve again, bringing the count to 2.
TEST_F(AssociationsTest, EnumeratesEachAssociationClassOnceBetweenClears) {
  EXPECT_EQ("Valve.Id=\"v10\"", Associated(u"Tank.Num=10", u"Valve", {u"TankValve"}));
  EXPECT_EQ("", Associated(u"Tank.Num=1", u"Valve", {u"TankValve", u"NoSuchAssociation"}));
  EXPECT_EQ(1, EnumerationsOf(u"TankValve"));
  EXPECT_EQ(0, EnumerationsOf(u"NoSuchAssociation"));
  ma_->ClearAssociationEnumerators();
  EXPECT_EQ("Valve.Id=\"v10\"", Associated(u"Tank.Num=10", u"Valve", {u"TankValve"}));
  EXPECT_EQ(2, EnumerationsOf(u"TankValve"));
}

// Each start path or result class here is a prefix or substring of another one present; the
// expected results show matching by the whole path and the whole class name.
TEST_F(AssociationsTest, ObjectsAreMatchedByPathAndClassNeverByPartsOfText) {
  // Tank.Num=1 lies inside Tank.Num=10; "Valve" inside "TankValve";
  // "Disk" inside "DiskPartition".
  EXPECT_EQ("", Associated(u"Tank.Num=1", u"Valve", {u"TankValve"}));
  EXPECT_EQ("Valve.Id=\"v10\"", Associated(u"Tank.Num=10", u"Valve", {u"TankValve"}));
  EXPECT_EQ("", Associated(u"Disk.Id=\"d\"", u"Disk", {u"DiskHasPartition"}));
  EXPECT_EQ("DiskPartition.Id=\"p\"", Associated(u"Disk.Id=\"d\"", u"DiskPartition", {u"DiskHasPartition"}));
  // Asking for the association's own class returns the association instance itself, whose
  // reference values hold the full object paths.
  EXPECT_EQ("DiskHasPartition.Antecedent=\"\\\\\\\\vm\\\\root\\\\cimv2:Disk.Id=\\\"d\\\"\","
            "Dependent=\"\\\\\\\\vm\\\\root\\\\cimv2:DiskPartition.Id=\\\"p\\\"\"",
            Associated(u"Disk.Id=\"d\"", u"DiskHasPartition", {u"DiskHasPartition"}))
      << "an association of the result class is itself the result";
  // The enumeration works from either end: starting at the Dependent yields the Antecedent.
  EXPECT_EQ("Disk.Id=\"d\"", Associated(u"DiskPartition.Id=\"p\"", u"Disk", {u"DiskHasPartition"}));
}

TEST_F(AssociationsTest, AssociationsOfSeveralClassesGiveTheirResultsInEnumerationOrder) {
  // The links of b1, in enumeration order (by path, the subclass after
  // its base), end in a Gear, a Bolt, a Gear and, through a StrongLink,
  // a Gear: they differ in their own class and in their other end's.
  const struct {
    const char16_t* resultClass;
    const char* expected;
  } kCases[] = {
      {u"Part", "Gear.K=\"g2\" Bolt.K=\"b2\" Gear.K=\"g1\" Gear.K=\"g3\""},
      {u"gear", "Gear.K=\"g2\" Gear.K=\"g1\" Gear.K=\"g3\""},
      {u"Bolt", "Bolt.K=\"b2\""},
      {u"Tank", ""},
      {u"StrongLink",
       "StrongLink.Antecedent=\"\\\\\\\\vm\\\\root\\\\cimv2:Bolt.K=\\\"b1\\\"\","
       "Dependent=\"\\\\\\\\vm\\\\root\\\\cimv2:Gear.K=\\\"g3\\\"\""},
  };
  // The same four links of b1 filtered by result class: "Part" keeps every end, "gear" in lower
  // case keeps the Gears, "Tank" keeps none, and "StrongLink" keeps the association instance of
  // that subclass.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected, Associated(u"Bolt.K=\"b1\"", c.resultClass, {u"PartLink"})) << Utf8(c.resultClass);
  }
  const std::string all = Associated(u"Bolt.K=\"b1\"", u"PartLink", {u"PartLink"});
  // Four results joined by single spaces contain three spaces, so the StrongLink instance also
  // counts as a PartLink.
  EXPECT_EQ(3, std::count(all.begin(), all.end(), ' ')) << "each of the four is itself the result: " << all;
  // Every result class above and this call share a single PartLink enumeration; the StrongLink
  // instance comes with it.
  EXPECT_EQ(1, EnumerationsOf(u"PartLink"));
}

// A null start, the result class "tessaly", an empty association list and a set stop event each
// give null. Since no TankValve enumeration happens in any of them, each check comes before the
// enumeration.
TEST_F(AssociationsTest, NothingWithoutStartListOrOnceTheCoreStops) {
  auto list = List({u"TankValve"});
  EXPECT_EQ(nullptr, ma_->EnumerateAssociators(nullptr, u"Valve", mappertest::kCimv2Ns, list.get()));
  EXPECT_EQ(nullptr, ma_->EnumerateAssociators(Instance(u"Tank.Num=10").Get(), u"tessaly",
                                               mappertest::kCimv2Ns, list.get()));
  auto empty = List({});
  EXPECT_EQ(nullptr, ma_->EnumerateAssociators(Instance(u"Tank.Num=10").Get(), u"Valve",
                                               mappertest::kCimv2Ns, empty.get()));
  core_.stop.Set();
  EXPECT_EQ(nullptr, ma_->EnumerateAssociators(Instance(u"Tank.Num=10").Get(), u"Valve",
                                               mappertest::kCimv2Ns, list.get()));
  EXPECT_EQ(0, EnumerationsOf(u"TankValve"));
}

// S appears twice in the path, so it is loaded as two chains, S-A-B and S-C. From s1 the walk
// gives one list per A reached: a1 leads to b1, and a2 to b2 and b3, hence "[b1][b2 b3]".
TEST_F(AssociationsTest, WalksTheChainThatEndsInTheTarget) {
  LoadPath({u"S", u"A", u"B", u"S", u"C"});
  const struct {
    const char16_t* target;
    const char* expected;
  } kCases[] = {
      {u"B", "[B.K=\"b1\"][B.K=\"b2\" B.K=\"b3\"]"},  // the last of its chain
      {u"A", "<null>"},                               // not the last of its chain
      {u"C", "[C.K=\"c1\"]"},                         // the second chain
      {u"D", "<null>"},                               // in no chain
      {u"b", "<null>"},                               // names compare with case
  };
  for (const auto& c : kCases) EXPECT_EQ(c.expected, WalkAll(u"S.K=\"s1\"", c.target)) << Utf8(c.target);
  // From s2 only a3 is reached, and it leads to b4; nothing from the s1 walk carries over.
  EXPECT_EQ("[B.K=\"b4\"]", WalkAll(u"S.K=\"s2\"", u"B")) << "a second walk keeps to its own start";
}

TEST_F(AssociationsTest, AThreeClassChainReachesEveryLeaf) {
  LoadPath({u"S", u"A", u"B", u"D"});
  // a1 leads to b1 and d1, and a2 leads to b2 (d2) and b3 (d3), so each B reached gives its own
  // list with one D.
  EXPECT_EQ("[D.K=\"d1\"][D.K=\"d2\"][D.K=\"d3\"]", WalkAll(u"S.K=\"s1\"", u"D"));
}

// The cyclic fixture: ten nodes all linked to each other, reached from a
// root through the first of them.
std::string CyclicMof() {
  // An unreadable file yields an empty text, which the first cyclic test asserts against.
  std::ifstream in(DMI_MAPPER_FIXTURES "/cyclic/30_cyclic.mof");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cyclic fixture with `roots` further roots, each linked to the first
// node as R is.
std::string CyclicMofWithRoots(int roots) {
  std::string mof = CyclicMof() + "\n#pragma namespace(\"\\\\\\\\.\\\\root\\\\cimv2\")\n";
  for (int i = 0; i < roots; ++i) {
    const std::string name = "X" + std::to_string(i);
    mof += "instance of Cy_Root { Name = \"" + name + "\"; };\n"
           "instance of Cy_RootNode { Antecedent = \"Cy_Root.Name=\\\"" + name +
           "\\\"\"; Dependent = \"Cy_Node.Name=\\\"N0\\\"\"; };\n";
  }
  return mof;
}

class CyclicWalkTest : public mappertest::ViewSideTest {
 protected:
  // With no argument no extra roots are added, so only R links to N0.
  explicit CyclicWalkTest(int extraRoots = 0) : ViewSideTest(CyclicMofWithRoots(extraRoots)) {}

  // Every object a walk of five Cy_Node steps from `root` lists.
  std::vector<std::string> WalkFrom(std::u16string_view root) {
    // A Cy_Root start followed by five Cy_Node steps, over ten mutually linked nodes, gives
    // thousands of paths but only ten distinct objects.
    Array path({u"Cy_Root", u"Cy_Node", u"Cy_Node", u"Cy_Node", u"Cy_Node", u"Cy_Node"});
    CDmiStringValue start(u"Cy_Root");
    EXPECT_TRUE(paths_->Load(path.psa, &start));
    auto associations = List({u"Cy_RootNode", u"Cy_Link"});
    ComPtr<IWbemClassObject> object = Object(mappertest::kCimv2Ns, root);
    // The counters are read after the Object lookup above, so the tests measure only the walk's
    // own fetches and paths.
    fetchedBefore_ = wmi_.GetObjects();
    pathsBefore_ = wmi_.Paths().size();
    std::vector<std::string> listed;
    for (std::unique_ptr<CStringList> list(
             paths_->Walk(object.Get(), u"Cy_Node", mappertest::kCimv2Ns, associations.get()));
         list != nullptr; list.reset(paths_->NextResult())) {
      uint32_t key = 0;
      // Every list's texts are collected in order, so a node listed by two lists shows up twice in
      // the result.
      for (void* d = list->First(&key); d != nullptr; d = list->Next(&key)) {
        listed.push_back(Utf8(static_cast<CDmiStringValue*>(d)->View()));
      }
    }
    return listed;
  }

  int fetchedBefore_ = 0;  // the fetches and their paths before the last walk
  size_t pathsBefore_ = 0;
};

TEST_F(CyclicWalkTest, FiveStepsOverACycleListEachObjectOnceAndExpandItOnce) {
  ASSERT_FALSE(CyclicMof().empty());
  const std::vector<std::string> listed = WalkFrom(u"Cy_Root.Name=\"R\"");
  // Ten entries that are also ten distinct ones mean each node is listed exactly once across all
  // result lists.
  EXPECT_EQ(10u, listed.size());
  EXPECT_EQ(10u, std::set<std::string>(listed.begin(), listed.end()).size());
  // Each node is fetched once as a node and once per link end: the cost
  // follows the 45 links, not the paths through them (thousands).
  EXPECT_LT(wmi_.GetObjects() - fetchedBefore_, 200);
}

class CyclicRootsWalkTest : public CyclicWalkTest {
 protected:
  // Fifty extra roots plus R give 51 Cy_Root objects linked to N0.
  CyclicRootsWalkTest() : CyclicWalkTest(50) {}
};

TEST_F(CyclicRootsWalkTest, TheRootsOfAReachedNodeAreNeverFetched) {
  // The walk runs from R and from an added root; WalkFrom takes a fresh path count each time, so
  // each check sees only that walk's fetches.
  for (const char16_t* root : {u"Cy_Root.Name=\"R\"", u"Cy_Root.Name=\"X7\""}) {
    const std::vector<std::string> listed = WalkFrom(root);
    EXPECT_EQ(10u, std::set<std::string>(listed.begin(), listed.end()).size()) << Utf8(root);
    // The 51 roots linked to N0 are no Cy_Node: a walk that fetched them
    // would cost each root as much as there are roots.
    const std::vector<std::u16string> paths = wmi_.Paths();
    // Only paths fetched during this walk are scanned, and any containing "Cy_Root." counts as a
    // root fetch.
    const auto roots = std::count_if(paths.begin() + static_cast<std::ptrdiff_t>(pathsBefore_), paths.end(),
                                     [](const std::u16string& p) { return p.find(u"Cy_Root.") != std::u16string::npos; });
    EXPECT_EQ(0, roots) << Utf8(root);
  }
}

TEST_F(AssociationsTest, ThePlaceholderTargetAsksWmiNothing) {
  // TESSALY is the last class of the chain and the target of the walk below.
  LoadPath({u"S", u"TESSALY"});
  const int objects = wmi_.GetObjects();
  EXPECT_EQ("<null>", WalkAll(u"S.K=\"s1\"", u"TESSALY"));
  // The walk yields no list, fetches no object and starts no enumeration.
  EXPECT_EQ(objects, wmi_.GetObjects());
  EXPECT_TRUE(wmi_.Enumerations().empty());
}

TEST_F(AssociationsTest, DependsOnMissingGroupsForATextAndAnArray) {
  // "va" in lower case satisfies DepText's "VA", so dependency names compare without case, unlike
  // walk targets. DepArray also needs VB, VA has no qualifier at all, and an empty list leaves
  // DepText's dependency missing.
  auto onlyA = List({u"va"});
  auto both = List({u"VA", u"VB"});
  EXPECT_FALSE(ma_->DependingOnMissingGroups(View(u"DepText").Get(), onlyA.get()));
  EXPECT_TRUE(ma_->DependingOnMissingGroups(View(u"DepArray").Get(), onlyA.get()));
  EXPECT_FALSE(ma_->DependingOnMissingGroups(View(u"DepArray").Get(), both.get()));
  EXPECT_FALSE(ma_->DependingOnMissingGroups(View(u"VA").Get(), onlyA.get()));
  auto none = List({});
  EXPECT_TRUE(ma_->DependingOnMissingGroups(View(u"DepText").Get(), none.get()));
}

// A mapping database of one component whose removed groups leave its list
// of names, as the DMI side's does, calling back for the dependants.
class FakeDatabase final : public Brenthal {
 public:
  FakeDatabase(CToolBox* toolbox, CSarnowMA* wmi) : toolbox_(toolbox), wmi_(wmi) {
    // Component 7 starts with groups 1 to 4, whose view classes VA, DepText, DepOnDep and Other
    // also fill its list of names; the registration 77 is what the unregister check expects.
    info_.groupViewClasses = List({u"VA", u"DepText", u"DepOnDep", u"Other"}).release();
    info_.registration = 77;
    const char16_t* views[] = {u"VA", u"DepText", u"DepOnDep", u"Other"};
    for (uint32_t g = 1; g <= 4; ++g) {
      groups_[g] = toolbox_->NewGroupInfo(0);
      (void)groups_[g]->groupViewClass.SetText(views[g - 1], std::char_traits<char16_t>::length(views[g - 1]));
    }
  }
  ~FakeDatabase() override {
    // Only the groups still left are freed here; RemoveGroup has already deleted the others.
    for (auto& [g, info] : groups_) toolbox_->DeleteGroupInfo(info);
    CStringList::DestroyStringList(info_.groupViewClasses);
  }
  const char* GetTypeName() const override { return "Brenthal"; }
  // Component 7 is the only component: asking after 0 gives 7, and after anything else gives 0.
  uint32_t NextComponent(uint32_t component) override { return component == 0 ? 7 : 0; }
  uint32_t NextGroup(uint32_t, uint32_t group) override {
    // upper_bound yields the next group id in key order, with 0 giving the first and 0 returned
    // after the last.
    auto it = groups_.upper_bound(group);
    return it == groups_.end() ? 0 : it->first;
  }
  ComponentInfo* GetComponentInfo(uint32_t component) override { return component == 7 ? &info_ : nullptr; }
  GroupInfo* GetGroupInfo(uint32_t, uint32_t group) override {
    auto it = groups_.find(group);
    return it == groups_.end() ? nullptr : it->second;
  }
  uint32_t GetGroupCount(uint32_t) override { return static_cast<uint32_t>(groups_.size()); }
  void SetComponentState(uint32_t, ComponentState state) override { info_.state = state; }
  void RemoveComponent(uint32_t) override {}
  // The group is recorded, dropped from the name list, deleted and erased before the callback,
  // because the callback may call RemoveGroup again for dependants and change groups_.
  void RemoveGroup(uint32_t component, uint32_t group) override {
    auto it = groups_.find(group);
    if (it == groups_.end()) return;
    removed.push_back(group);
    (void)CToolBox::RemoveString(info_.groupViewClasses, &it->second->groupViewClass);
    toolbox_->DeleteGroupInfo(it->second);
    groups_.erase(it);
    wmi_->DropGroupsWithMissingDependencies(component, info_.groupViewClasses);
  }
  void BuildKeyValues(uint32_t, uint32_t) override {}
  void SortAttributes() override {}

  ComponentInfo info_;
  std::vector<uint32_t> removed;

 private:
  CToolBox* toolbox_;
  CSarnowMA* wmi_;
  std::map<uint32_t, GroupInfo*> groups_;
};

// Removing VA (group 1) drops DepText (2), which depends on VA, and then DepOnDep (3), which
// depends on DepText; Other stays. The test expects the component in kMapped, registration 77
// unregistered and at least one activation.
TEST_F(AssociationsTest, RemovingAGroupDropsItsDependantsInTurnAndActivatesTheComponent) {
  FakeDatabase database(toolbox_.get(), ma_.get());
  ma_->SetDatabase(&database);
  database.RemoveGroup(7, 1);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), database.removed);
  EXPECT_EQ("Other", Texts(database.info_.groupViewClasses));
  EXPECT_EQ(ComponentState::kMapped, database.info_.state);
  EXPECT_FALSE(dmiCI_.unregistered.empty());
  EXPECT_EQ(77u, dmiCI_.unregistered[0]);
  EXPECT_GE(dmi_.activations.load(), 1);

  // Nothing more to drop: no activation.
  const int activations = dmi_.activations.load();
  // With every remaining view's dependencies present, the call drops nothing and triggers no
  // further activation.
  ma_->DropGroupsWithMissingDependencies(7, database.info_.groupViewClasses);
  EXPECT_EQ(activations, dmi_.activations.load());
  // The database is detached before the local FakeDatabase is destroyed at the end of the test.
  ma_->SetDatabase(nullptr);
}

}  // namespace
