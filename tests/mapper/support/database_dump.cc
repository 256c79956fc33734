/*
 * Renders the mapping database as text by walking its components, each component's groups, and the
 * rows of each group's first attribute, appending one line per item in the order the database's
 * Next* calls give them. Hex and Utf8 format the ids and texts. A component or group whose info is
 * missing still gets a line with its id, just without the details.
 */
#include "tests/mapper/support/database_dump.h"

#include <cstdio>

#include "mapper/dmi/brenthal.h"
#include "platform/os/text.h"

namespace {

std::string Hex(uint32_t id) {
  char buf[16];
  // 16 bytes hold "0x", eight hex digits and the terminator, so any uint32_t fits; for example, 26
  // becomes "0x0000001A".
  std::snprintf(buf, sizeof buf, "0x%08X", id);
  return buf;
}

std::string Utf8(std::u16string_view text) { return platform::Utf8FromU16(text); }

}  // namespace

std::string DumpDatabase(CBrenthal& db) {
  std::string out;
  // NextComponent(0) yields the first id and 0 ends the walk, so an id of 0 is never listed; the
  // same convention drives the group and row loops.
  for (uint32_t c = db.NextComponent(0); c != 0; c = db.NextComponent(c)) {
    const ComponentInfo* component = db.GetComponentInfo(c);
    out += "component " + Hex(c);
    if (component != nullptr) {
      out += " state " + std::to_string(static_cast<int>(component->state)) + " ident " +
             Utf8(component->componentId.View()) + " view " + Utf8(component->relativePath.View());
    }
    out += "\n";
    for (uint32_t g = db.NextGroup(c, 0); g != 0; g = db.NextGroup(c, g)) {
      const GroupInfo* group = db.GetGroupInfo(c, g);
      out += "  group " + Hex(g);
      if (group != nullptr) {
        out += " class \"" + Utf8(group->groupClass.View()) + "\" view " +
               Utf8(group->groupViewClass.View()) + " keys ";
        // A null key list and an empty one both print "none".
        if (group->keyIds == nullptr || group->keyIds->size == 0) {
          out += "none";
        } else {
          for (uint32_t i = 0; i < group->keyIds->size; ++i) {
            // A comma goes before every key but the first, so key ids 2 and 5 give "2,5".
            out += (i > 0 ? "," : "") + std::to_string(group->keyIds->list[i]);
          }
        }
      }
      out += "\n";
      const uint32_t first = db.NextAttribute(c, g, 0);
      // Rows come only from the group's first attribute; a group with no attribute or no row list
      // prints its group line and nothing more.
      CKeyedList* rows = first != 0 ? db.GetRowList(c, g, first) : nullptr;
      if (rows == nullptr) continue;
      uint32_t r = 0;
      // The loop ends when the row key r becomes 0, not when the cell is null, so a null cell
      // still prints a row line, with an empty path and "keys none".
      for (auto* cell = static_cast<CellInfo*>(rows->First(&r)); r != 0;
           cell = static_cast<CellInfo*>(rows->Next(&r))) {
        out += "    row " + Hex(r) + (IsRegularRow(r) ? "" : " provisional") + " path " +
               (cell != nullptr ? Utf8(cell->relativePath.View()) : std::string()) + " keys";
        CStringList* keys = cell != nullptr ? cell->keyValues.get() : nullptr;
        if (keys == nullptr || keys->Count() == 0) {
          out += " none";
        } else {
          uint32_t k = 0;
          for (auto* text = static_cast<CDmiStringValue*>(keys->First(&k)); k != 0;
               text = static_cast<CDmiStringValue*>(keys->Next(&k))) {
            // Each key text is printed under its list key, for example " 1=abc"; a null text
            // prints as an empty value.
            out += " " + std::to_string(k) + "=" + (text != nullptr ? Utf8(text->View()) : std::string());
          }
        }
        out += "\n";
      }
    }
  }
  return out;
}
