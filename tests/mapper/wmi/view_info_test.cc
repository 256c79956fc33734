// The group view parser over the fixture machine's mapping definitions and
// small classes of its own: every qualifier into its cell, the class-level
// settings and their defaults, the failures, the source classes and the
// key ids.
#include "mapper/core/view_info.h"

#include <gtest/gtest.h>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/thread_command.h"
#include "tests/mapper/wmi/view_side_fixture.h"

namespace {

using mappertest::Utf8;

// Small mapping classes, each built for one case: a missing PrimarySourceClass, a property without
// DmiAid, cells from two classes and namespaces, a primary class that no cell reads, a view with
// no mapped property, and a MappingString without a dot.
constexpr char kMof[] = R"(
#pragma namespace("\\\\.\\root\\a")
class A { [key] string X; };
#pragma namespace("\\\\.\\root\\DmiNodes\\MappedToDmi")
[MappingString("M.T|NoPrimary|001")]
class NoPrimary { [ViewSource("A.X"), DmiAid(1)] string X; };
[PrimarySourceClass("A"), MappingString("M.T|NoAid|001")]
class MissingAid {
  [ViewSource("A.X"), DmiAid(1)] string X;
  [ViewSource("A.Y")] string Y;
  [ViewSource("A.Z"), DmiAid(3)] string Z;
};
[PrimarySourceClass("A"), MappingString("M.T|Aba|001"), DefaultSourceNamespace("root\\a")]
class Aba {
  [ViewSource("A.X"), DmiAid(1), CIM_Key, key] string X;
  [ViewSource("root\\cimv2\\B.Y"), DmiAid(2)] string Y;
  [ViewSource("a.Z"), DmiAid(3)] string Z;
};
[PrimarySourceClass("P"), MappingString("M.T|Unread|001")]
class Unread {
  [ViewSource("B.X"), DmiAid(1)] string X;
  [ViewSource("C.Y"), DmiAid(2)] string Y;
  [ViewSource("B.Z"), DmiAid(3)] string Z;
};
[PrimarySourceClass("P"), MappingString("M.T|Empty|001")]
class Empty { string Nothing; };
[PrimarySourceClass("A"), MappingString("NoDotHere")]
class NoGroup { [ViewSource("A.X"), DmiAid(1)] string X; };
)";

// Parses the test's own classes together with the fixture machine's mapping definitions.
class ViewInfoTest : public mappertest::ViewSideTest {
 protected:
  ViewInfoTest() : ViewSideTest(kMof) {}
};

TEST_F(ViewInfoTest, ReadsEveryQualifierOfTheDiskViewIntoItsCell) {
  ASSERT_TRUE(Parse(u"Lab_DiskView"));
  EXPECT_TRUE(views_->Processed());
  EXPECT_EQ("LAB|Disk|001", Utf8(views_->GroupClass().View()));
  EXPECT_EQ("Lab_DiskView", Utf8(views_->GroupViewClass().View()));
  EXPECT_EQ("Lab_DiskDrive", Utf8(views_->PrimarySourceClass().View()));
  EXPECT_EQ("30.0", Utf8(views_->WithinClause().View()));
  // The disk view's event mask is 15, and its within clause is "30.0".
  EXPECT_EQ(15u, views_->EventMask());
  EXPECT_EQ("Lab_DiskFaultView", Utf8(views_->ExtrinsicEventView().View()));
  EXPECT_EQ("Lab_DiskDrive", SourceClasses());
  // Cells are keyed from 1 in property order; Cell fails the test for a missing key.
  ASSERT_EQ(8u, views_->CellCount());

  const CInfoCell& slot = Cell(1);
  EXPECT_EQ("Slot", Utf8(slot.viewProperty.View()));
  EXPECT_EQ("root\\cimv2", Utf8(slot.sourceNamespace.View()));
  EXPECT_EQ("Lab_DiskDrive", Utf8(slot.sourceClass.View()));
  EXPECT_EQ("Slot", Utf8(slot.sourceProperty.View()));
  EXPECT_EQ(1u, slot.dmiAid);
  EXPECT_EQ(5u, slot.dataType);
  EXPECT_EQ(1u, slot.access);
  EXPECT_EQ(0, slot.keyProperty) << "Slot is a DMI key, not a WMI key";
  // notStored starts at 1; MarkCellUsed clears it, as the Aba test shows.
  EXPECT_EQ(1, slot.notStored);
  EXPECT_EQ("en|US|iso8859-1", Utf8(slot.locale.View()));

  EXPECT_EQ("LabInterfaceWords", Utf8(Cell(4).lexicon.View()));
  const CInfoCell& media = Cell(5);
  ASSERT_NE(nullptr, media.enumeration);
  EXPECT_EQ(2u, media.enumeration->Count());
  EXPECT_EQ(1, media.enumDefaultPresent);
  EXPECT_EQ(4, media.enumDefault);
  EXPECT_EQ(2u, Cell(7).access);
  EXPECT_EQ("unknown", Utf8(Cell(8).defaultValue.View()));
  // Without an enumeration the cell keeps null and an enumDefault of -1.
  EXPECT_EQ(nullptr, Cell(8).enumeration);
  EXPECT_EQ(-1, Cell(8).enumDefault);

  // The key id list belongs to the caller and is freed with the default memory descriptor; aid 1
  // is the DMI key Slot.
  DmiAttributeIds* keys = views_->GetKeyIds();
  ASSERT_NE(nullptr, keys);
  ASSERT_EQ(1u, keys->size);
  EXPECT_EQ(1u, keys->list[0]);
  DmiFreeAttributeIds(keys, DmiGetDefaultMemDsc(nullptr));
  EXPECT_EQ(nullptr, views_->Associators());
}

TEST_F(ViewInfoTest, ReadsUnitTranslationsCountsRulesAndEventSettings) {
  ASSERT_TRUE(Parse(u"Lab_SystemView"));
  EXPECT_EQ("Read=C 1048576 /", Utf8(Cell(3).unitRead.View()));
  EXPECT_EQ("Write=C 1048576 *", Utf8(Cell(3).unitWrite.View()));
  EXPECT_EQ("Lab_SystemDevice where Antecedent = ", Utf8(Cell(5).countAssociations.View()));
  EXPECT_TRUE(Cell(6).valueList.IsValid());
  // A WMI key cell gives no DMI key ids, so GetKeyIds returns null here.
  EXPECT_EQ(1, Cell(1).keyProperty);
  EXPECT_EQ(nullptr, views_->GetKeyIds());

  // Parsing again on the same object replaces the earlier view's settings and cells.
  ASSERT_TRUE(Parse(u"Lab_ProcessorView"));
  EXPECT_EQ(2u, views_->EventMask());
  // This view sets its own within clause, so the "30.0" of the disk view does not carry over.
  EXPECT_EQ("10", Utf8(views_->WithinClause().View()));
  EXPECT_TRUE(Cell(5).bitMask.IsValid());
  ASSERT_NE(nullptr, Cell(4).enumeration);
  EXPECT_EQ(3u, Cell(4).enumeration->Count());
  EXPECT_EQ(5u, views_->CellCount());

  ASSERT_TRUE(Parse(u"Lab_NetworkView"));
  EXPECT_EQ("Lab_NetworkAdapter Lab_AdapterConfiguration", SourceClasses());
  EXPECT_EQ("Lab_AdapterSetting", Texts(views_->Associators()));
  // The network view's association path is loaded into paths_ during the parse.
  EXPECT_TRUE(paths_->Loaded());
  // TakeAssociators hands the list to the caller and leaves the view without one.
  CStringList* taken = views_->TakeAssociators();
  EXPECT_EQ(nullptr, views_->Associators());
  CStringList::DestroyStringList(taken);
}

TEST_F(ViewInfoTest, FailuresLogTheirReasonAndKeepWhatTheyMust) {
  ASSERT_TRUE(Parse(u"Lab_DiskView"));
  // The failure clears what the earlier good parse left: no cells and no source classes remain.
  EXPECT_FALSE(Parse(u"NoPrimary"));
  EXPECT_EQ(1, scratch_.Count("ERROR: PrimarySourceClass not specified in GVC NoPrimary\n"));
  EXPECT_EQ(0u, views_->CellCount());
  EXPECT_EQ(0, views_->SourceClassCount());

  // Parsing stops at Y, the property without DmiAid; the X cell read before it is kept and the
  // view is not marked processed.
  EXPECT_FALSE(Parse(u"MissingAid"));
  EXPECT_EQ(1, scratch_.Count("ERROR: Failed to get DmiAid qualifier for property Y\n"));
  EXPECT_EQ(1u, views_->CellCount()) << "the cell before it stays";
  EXPECT_EQ("X", Utf8(Cell(1).viewProperty.View()));
  EXPECT_FALSE(views_->Processed());

  // The next parse starts empty, also after one that failed half-way.
  ASSERT_TRUE(Parse(u"Aba"));
  // Aba's three cells only, with nothing left from the half-done MissingAid parse.
  EXPECT_EQ(3u, views_->CellCount());

  EXPECT_FALSE(Parse(u"NoGroup"));
  EXPECT_EQ(1, scratch_.Count("ERROR: GV class does not specify mapping DMI Group\n"));
  // A null class object is refused with a log line and no parse.
  EXPECT_FALSE(views_->ProcessGVC(nullptr));
  EXPECT_EQ(1, scratch_.Count("NULL IWbemClassObject pointer input\n"));
}

TEST_F(ViewInfoTest, SourceClassesNamespacesAndKeysOfClassesABA) {
  ASSERT_TRUE(Parse(u"Aba"));
  // X names no namespace, so it takes the class's DefaultSourceNamespace.
  EXPECT_EQ("root\\a", Utf8(Cell(1).sourceNamespace.View())) << "DefaultSourceNamespace";
  EXPECT_EQ("root\\cimv2", Utf8(Cell(2).sourceNamespace.View()));
  // "a.Z" joins class A, so only two source classes result.
  EXPECT_EQ("A B", SourceClasses());
  // Each entry holds a class name and the aids of its cells; the caller frees the list through
  // CToolBox.
  CKeyedList* list = views_->BuildSourceClassList();
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(2u, list->Count());
  std::string got;
  uint32_t key = 0;
  for (void* d = list->First(&key); d != nullptr; d = list->Next(&key)) {
    auto* entry = static_cast<SourceClassEntry*>(d);
    got += Utf8(entry->name->View()) + ":";
    uint32_t aidKey = 0;
    // Each aid is stored as the data pointer's value, so the walk ends on a zero key rather than
    // on null data.
    for (void* a = entry->aids->First(&aidKey); aidKey != 0; a = entry->aids->Next(&aidKey)) {
      got += " " + std::to_string(reinterpret_cast<uintptr_t>(a));
    }
    got += ";";
  }
  CToolBox::DeleteSourceClassList(list);
  // A gathers aids 1 and 3, and B gathers aid 2.
  EXPECT_EQ("A: 1 3;B: 2;", got);

  DmiAttributeIds* keys = views_->GetKeyIds();
  ASSERT_NE(nullptr, keys);
  EXPECT_EQ(1u, keys->size) << "CIM_Key and key count once";
  DmiFreeAttributeIds(keys, DmiGetDefaultMemDsc(nullptr));

  uint32_t at = 0;
  CDmiStringValue a(u"a");
  // The lower-case "a" finds class A's cells 1 and 3; at carries the position between calls.
  AttributeInfo* first = views_->GetFirstAttributeInfo(a, &at);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(1u, first->dmiAid);
  EXPECT_EQ("root\\a", Utf8(first->sourceNamespace.View()));
  AttributeInfo* next = views_->GetNextAttributeInfo(a, &at);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(3u, next->dmiAid);
  EXPECT_EQ(nullptr, views_->GetNextAttributeInfo(a, &at));
  // The attribute infos returned belong to the caller and are deleted through the toolbox.
  toolbox_->DeleteAttributeInfo(first);
  toolbox_->DeleteAttributeInfo(next);
  // Marking a cell used clears its notStored flag and returns the cell.
  EXPECT_EQ(0, views_->MarkCellUsed(3)->notStored);
}

TEST_F(ViewInfoTest, APrimaryClassNoCellReadsAndAViewWithoutCells) {
  // Classes B, C, B under the primary P: each class once, P first, then
  // each at its last cell; none pushed out.
  ASSERT_TRUE(Parse(u"Unread"));
  EXPECT_EQ("P C B", SourceClasses());
  ASSERT_TRUE(Parse(u"Empty"));
  EXPECT_EQ(0u, views_->CellCount());
  // A view without cells still lists its primary class.
  EXPECT_EQ("P", SourceClasses());
  // The index starts at -1 and is advanced by the first and next calls; the returned name is owned
  // by the caller.
  int32_t index = -1;
  std::unique_ptr<CDmiStringValue> first(views_->GetFirstSourceClass(&index));
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("P", Utf8(first->View()));
  EXPECT_EQ(nullptr, views_->GetNextSourceClass(&index));
}

TEST_F(ViewInfoTest, AViewWithoutAssociationPathWalksNoneOfThePreviousView) {
  ASSERT_TRUE(Parse(u"Lab_NetworkView"));
  EXPECT_TRUE(paths_->Loaded());
  ASSERT_TRUE(Parse(u"Lab_DiskView"));
  // Parsing a view without an association path unloads the previous view's path.
  EXPECT_FALSE(paths_->Loaded());
}

TEST_F(ViewInfoTest, ParsingTracesUnderItsBit) {
  // With this bit set, each parse writes begin and end lines into the log.
  core_.loggingLevel = kTraceViewParsing;
  ASSERT_TRUE(Parse(u"Aba"));
  EXPECT_EQ(1, scratch_.Count("\nBegin processing GVC: Aba\n"));
  EXPECT_EQ(1, scratch_.Count("End processing GVC: Aba\n"));
}

}  // namespace
