// The small machine of the discovery, subscription and handler tests:
// items (one of a subclass) with parts joined by an association, and
// group views over them that depend on one another.
#ifndef TESTS_MAPPER_WMI_DISCOVERY_FIXTURE_MOF_H_
#define TESTS_MAPPER_WMI_DISCOVERY_FIXTURE_MOF_H_

namespace mappertest {

// The cimv2 half links only I1 to P1 through T_ItemPart, so I2, the T_SubItem, has no part. The
// mapping half declares the component view class and group views whose qualifiers name sources,
// keys and dependencies. ViewB depends on ViewA and ViewC on ViewB, so ORDER lists them backwards.
// ViewOrphan depends on ViewGone, which has no class. ViewMissing and ViewGhost name T_NoSuchLink
// and T_Ghost, which have no class either. ViewKeyless marks no key, and ViewPartItem reaches
// T_Item from T_Part, the dependent side of the association. Each DmiComponentView instance is one
// test case.
inline constexpr char kItemsMof[] = R"(
#pragma namespace("\\\\.\\root\\cimv2")
class T_Item { [key] string Id; uint32 Slot; string Name; };
class T_SubItem : T_Item { };
class T_Part { [key] string Id; string Info; };
[Association] class T_ItemPart { [key] T_Item ref Antecedent; [key] T_Part ref Dependent; };
class T_Alarm : __ExtrinsicEvent { string Item; };
instance of T_Item { Id = "I1"; Slot = 1; Name = "one"; };
instance of T_SubItem { Id = "I2"; Slot = 2; Name = "two"; };
instance of T_Part { Id = "P1"; Info = "part one"; };
instance of T_ItemPart { Antecedent = "T_Item.Id=\"I1\""; Dependent = "T_Part.Id=\"P1\""; };

#pragma namespace("\\\\.\\root\\DmiNodes\\MappedToDmi")
class DmiComponentView {
  [key] string DmiComponentIdentifier;
  string DmiLanguage;
  string MappedGroups[];
};
[PrimarySourceClass("T_Item"), MappingString("MappedToDmi.T|Item|001"),
 Associators{"T_ItemPart"}, ExtrinsicEventView("T_AlarmView")]
class ViewA {
  [ViewSource("T_Item.Slot"), DmiAid(1), DmiDataType(5), DmiAccess(1), key] uint32 Slot;
  [ViewSource("T_Item.Name"), DmiAid(2), DmiDataType(8), DmiAccess(1)] string Name;
  [ViewSource("T_Part.Info"), DmiAid(3), DmiDataType(8), DmiAccess(1), DmiDefaultValue("none")]
  string PartInfo;
};
[PrimarySourceClass("T_Part"), MappingString("MappedToDmi.T|Part|001"), AssociatedViews("ViewA")]
class ViewB { [ViewSource("T_Part.Id"), DmiAid(1), DmiDataType(8), DmiAccess(1), key] string Id; };
[PrimarySourceClass("T_Part"), MappingString("MappedToDmi.T|PartInfo|001"), AssociatedViews{"ViewB"}]
class ViewC { [ViewSource("T_Part.Info"), DmiAid(1), DmiDataType(8), DmiAccess(1)] string Info; };
[PrimarySourceClass("T_Part"), MappingString("MappedToDmi.T|Orphan|001"), AssociatedViews("ViewGone")]
class ViewOrphan { [ViewSource("T_Part.Id"), DmiAid(1), DmiDataType(8), DmiAccess(1)] string Id; };
[PrimarySourceClass("T_Item"), MappingString("MappedToDmi.T|Keyless|001"), Associators{"T_ItemPart"}]
class ViewKeyless {
  [ViewSource("T_Item.Name"), DmiAid(1), DmiDataType(8), DmiAccess(1)] string Name;
  [ViewSource("T_Part.Info"), DmiAid(2), DmiDataType(8), DmiAccess(1)] string PartInfo;
};
[PrimarySourceClass("T_Item"), MappingString("MappedToDmi.T|Missing|001"),
 Associators{"T_NoSuchLink"}]
class ViewMissing {
  [ViewSource("T_Item.Slot"), DmiAid(1), DmiDataType(5), DmiAccess(1), key] uint32 Slot;
  [ViewSource("T_Ghost.Info"), DmiAid(2), DmiDataType(8), DmiAccess(1)] string Ghost;
};
[PrimarySourceClass("T_Ghost"), MappingString("MappedToDmi.T|Ghost|001")]
class ViewGhost { [ViewSource("T_Ghost.Info"), DmiAid(1), DmiDataType(8), DmiAccess(1)] string Info; };
[PrimarySourceClass("T_Item"), MappingString("MappedToDmi.T|Bogus|001"), WithinClauseValue("bogus")]
class ViewBogus { [ViewSource("T_Item.Name"), DmiAid(1), DmiDataType(8), DmiAccess(1)] string Name; };
[PrimarySourceClass("T_Part"), MappingString("MappedToDmi.T|PartItem|001"), Associators{"T_ItemPart"}]
class ViewPartItem {
  [ViewSource("T_Part.Id"), DmiAid(1), DmiDataType(8), DmiAccess(1), key] string Id;
  [ViewSource("T_Item.Name"), DmiAid(2), DmiDataType(8), DmiAccess(1)] string ItemName;
};
[ExtrinsicEventClass("T_Alarm"), EventOriginatorLink("Item"),
 EventGenerationClass("EventGeneration|T Alarm|001")]
class T_AlarmView { [DmiAid(1), Value("1")] string EventType; };

instance of DmiComponentView {
  DmiComponentIdentifier = "ORDER"; DmiLanguage = "en|US|iso8859-1";
  MappedGroups = {"ViewC", "ViewB", "ViewA"};
};
instance of DmiComponentView {
  DmiComponentIdentifier = "ORPHAN"; DmiLanguage = "en|US|unicode";
  MappedGroups = {"ViewA", "ViewOrphan"};
};
instance of DmiComponentView { DmiComponentIdentifier = "NULL"; DmiLanguage = "en|US|iso8859-1"; };
instance of DmiComponentView {
  DmiComponentIdentifier = "KEYLESS"; DmiLanguage = "en|US|iso8859-1"; MappedGroups = {"ViewKeyless"};
};
instance of DmiComponentView {
  DmiComponentIdentifier = "MISSING"; DmiLanguage = "en|US|iso8859-1"; MappedGroups = {"ViewMissing"};
};
instance of DmiComponentView {
  DmiComponentIdentifier = "PARTS"; DmiLanguage = "en|US|iso8859-1"; MappedGroups = {"ViewPartItem"};
};
instance of DmiComponentView {
  DmiComponentIdentifier = "GHOST"; DmiLanguage = "en|US|iso8859-1"; MappedGroups = {"ViewGhost"};
};
instance of DmiComponentView {
  DmiComponentIdentifier = "BOGUS"; DmiLanguage = "en|US|iso8859-1"; MappedGroups = {"ViewBogus"};
};
)";

// The component view instances' paths.
inline constexpr char16_t kOrderView[] = u"DmiComponentView.DmiComponentIdentifier=\"ORDER\"";
// ORPHAN maps ViewA plus ViewOrphan, whose dependency never resolves; it is also the only instance
// whose language does not end in iso8859-1.
inline constexpr char16_t kOrphanView[] = u"DmiComponentView.DmiComponentIdentifier=\"ORPHAN\"";
// NULL sets no MappedGroups at all, unlike a list that is present but empty.
inline constexpr char16_t kNullView[] = u"DmiComponentView.DmiComponentIdentifier=\"NULL\"";
// KEYLESS maps a view with no key column, joined to its part through T_ItemPart.
inline constexpr char16_t kKeylessView[] = u"DmiComponentView.DmiComponentIdentifier=\"KEYLESS\"";
// PARTS maps a view whose primary class sits at the association's Dependent end, so its item is
// found at the Antecedent.
inline constexpr char16_t kPartsView[] = u"DmiComponentView.DmiComponentIdentifier=\"PARTS\"";
// GHOST maps a view whose primary source class is declared nowhere in the MOF.
inline constexpr char16_t kGhostView[] = u"DmiComponentView.DmiComponentIdentifier=\"GHOST\"";
// BOGUS maps a view carrying WithinClauseValue("bogus") instead of a number.
inline constexpr char16_t kBogusView[] = u"DmiComponentView.DmiComponentIdentifier=\"BOGUS\"";
// MISSING maps a view whose association class and second source class are both undeclared, while
// its primary class T_Item exists.
inline constexpr char16_t kMissingView[] = u"DmiComponentView.DmiComponentIdentifier=\"MISSING\"";

}  // namespace mappertest

#endif  // TESTS_MAPPER_WMI_DISCOVERY_FIXTURE_MOF_H_
