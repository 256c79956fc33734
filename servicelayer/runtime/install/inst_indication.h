// The indication blocks that announce an install or uninstall to every
// management application (layouts: docs/indications.md). Each block is
// built whole in memory; the list answers inside them are the confirm
// buffers of internal list commands, copied in with every offset made
// relative to the block start.
//
// Every function returns the block, or an empty vector when a list answer
// is malformed (an offset or count outside its buffer) or memory ran out.
// Texts are counted strings {u32 length, bytes} owned by the caller; null
// or empty gives no piece (offset 0).
//
// No state; safe on any thread.
#ifndef SERVICELAYER_RUNTIME_INSTALL_INST_INDICATION_H_
#define SERVICELAYER_RUNTIME_INSTALL_INST_INDICATION_H_

#include <cstdint>
#include <vector>

// A confirm buffer of a list command and the number of entries in it.
struct InstListAnswer {
  const uint8_t* data = nullptr;
  uint32_t cb = 0;
  uint32_t count = 0;
};

// Room for the language text in the 113-byte language blocks.
inline constexpr uint32_t kInstLanguageAddedRoom = 16;
inline constexpr uint32_t kInstLanguageDeletedRoom = 21;
inline constexpr uint32_t kInstLanguageBlockSize = 113;
inline constexpr uint32_t kInstGroupDeletedBlockSize = 92;
// Where the pragma of a component-added block starts.
inline constexpr uint32_t kInstComponentTextStart = 136;

// Type 2: `list` is the answer of DmiListComponentCmd for the new
// component.
[[nodiscard]] std::vector<uint8_t> InstComponentAddedBlock(const InstListAnswer& list,
                                                           const uint8_t* description,
                                                           const uint8_t* pragma);
// Type 3: `list` taken before the deletion.
[[nodiscard]] std::vector<uint8_t> InstComponentDeletedBlock(const InstListAnswer& list);
// Types 4 (added) and 16 (deleted): the language is cut to the room of the
// layout, and its length word says what was stored.
[[nodiscard]] std::vector<uint8_t> InstLanguageBlock(uint32_t type, uint32_t component,
                                                     const uint8_t* language);
// Type 17: `list` is the answer of DmiListGroupCmd for the new group.
[[nodiscard]] std::vector<uint8_t> InstGroupAddedBlock(uint32_t component,
                                                       const InstListAnswer& list,
                                                       const uint8_t* description,
                                                       const uint8_t* pragma);
// Type 18.
[[nodiscard]] std::vector<uint8_t> InstGroupDeletedBlock(uint32_t component, uint32_t group);

// Adds `base` to every nonzero offset of a component list answer (28-byte
// entries: name at +8, group items at +16 with +12 of them, each {group,
// name offset}) or a group list answer (20-byte entries: name +4, class
// +8, key items at +16). The answer lies at `p` (cb bytes); every offset
// is checked against it first. False (nothing changed) when one is outside.
bool InstRelocateComponentList(uint8_t* p, uint32_t cb, uint32_t count, uint32_t base);
bool InstRelocateGroupList(uint8_t* p, uint32_t cb, uint32_t count, uint32_t base);

#endif  // SERVICELAYER_RUNTIME_INSTALL_INST_INDICATION_H_
