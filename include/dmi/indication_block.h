// The indication block: the one flat buffer in which an indication crosses
// from the monitor to the service layer and from the service layer to the
// management applications. A 56-byte header, then every piece of the
// indication, with offsets from the first byte of the header in place of
// pointers, so the buffer is copied between processes unchanged.
//
// Layout rules for every type:
//  - all fields are little-endian u32 (read and written with base/bytes.h);
//  - offset 0 means the piece is absent (only the header lies at 0);
//  - pieces follow each other without gaps or alignment, in build order;
//  - a counted string is {u32 length, the bytes}; the length counts the
//    bytes that follow.
//
// The header (DO NOT CHANGE):
//  | off | size | field                                                |
//  |   0 |    4 | magic 0x444D3230 (bytes 30 32 4D 44)                 |
//  |   4 |    4 | type (IndicationType)                                |
//  |   8 |    4 | total length of the buffer, header included          |
//  |  12 |    4 | 1                                                    |
//  |  16 |   28 | the DMI date of the indication, zero bytes when none |
//  |  44 |    4 | 0                                                    |
//  |  48 |    4 | offset of the body                                   |
//  |  52 |    4 | type 1: offset of the language slot                  |
// Every body is tabulated in docs/indications.md.
//
// Plain constants, no state.
#ifndef DMI_INDICATION_BLOCK_H_
#define DMI_INDICATION_BLOCK_H_

#include <cstdint>

inline constexpr uint32_t kIndicationMagic = 0x444D3230;
inline constexpr uint32_t kIndicationHeaderSize = 56;
inline constexpr uint32_t kIndicationVersion = 1;

inline constexpr uint32_t kIndOffMagic = 0;
inline constexpr uint32_t kIndOffType = 4;
inline constexpr uint32_t kIndOffTotal = 8;
inline constexpr uint32_t kIndOffVersion = 12;
inline constexpr uint32_t kIndOffDate = 16;
inline constexpr uint32_t kIndDateSize = 28;
inline constexpr uint32_t kIndOffZero = 44;
inline constexpr uint32_t kIndOffBody = 48;
inline constexpr uint32_t kIndOffLanguageSlot = 52;

// The indication types. DO NOT CHANGE.
enum IndicationType : uint32_t {
  kIndEvent = 1,              // an event (DmiMultiRowData, language, time)
  kIndComponentAdded = 2,     // 0x402, 0x50A
  kIndComponentDeleted = 3,   // 0x403, 0x50B
  kIndLanguageAdded = 4,      // 0x502, one block per added language
  kIndLanguageDeleted = 16,   // 0x503
  kIndGroupAdded = 17,        // 0x504
  kIndGroupDeleted = 18,      // 0x505
};

// Statuses of a failed build (the DMI 2.0 numbers). DO NOT CHANGE.
inline constexpr uint32_t kIndStatusValueUnknown = 271;  // a value type with no piece form
inline constexpr uint32_t kIndStatusIllFormed = 513;     // an event without rows
inline constexpr uint32_t kIndStatusNoMemory = 516;

// Type 1 body: sizes of its fixed records.
inline constexpr uint32_t kIndRowEntrySize = 16;    // compId, class off, 1, group-offset entry off
inline constexpr uint32_t kIndGroupHeadSize = 16;   // groupId, nKeys, keys off, nValues
inline constexpr uint32_t kIndValueEntrySize = 16;  // groupId, attribute id, type, data off
inline constexpr uint32_t kIndKeyEntrySize = 12;    // attribute id, type, data off

#endif  // DMI_INDICATION_BLOCK_H_
