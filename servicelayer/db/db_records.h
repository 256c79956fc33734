// The on-disk record kinds of the database and their field offsets, and the
// statuses the object store and the tables report. Every integer is
// little-endian and unaligned, every DbRef 6 bytes; fields are read and
// written only through common/bytes.h and DbRefGet/DbRefPut. The tables
// with each field's meaning are in docs/formats.md. DO NOT CHANGE: these
// are stored in every installed database.
#ifndef SERVICELAYER_DB_DB_RECORDS_H_
#define SERVICELAYER_DB_DB_RECORDS_H_

#include <cstdint>

#include "servicelayer/platform/sl_status.h"

// Statuses.
inline constexpr uint32_t kDbOk = 0;
inline constexpr uint32_t kDbNotFound = 1;
inline constexpr uint32_t kDbIoError = 2;
inline constexpr uint32_t kDbNoReference = 5;
inline constexpr uint32_t kDbNoId = 6;
inline constexpr uint32_t kDbErrAttributeNotFound = DBERR_ATTRIBUTE_NOT_FOUND;
inline constexpr uint32_t kDbErrComponentNotFound = DBERR_COMPONENT_NOT_FOUND;
inline constexpr uint32_t kDbErrGroupNotFound = DBERR_GROUP_NOT_FOUND;
inline constexpr uint32_t kSlErrDefaultLanguageReturned = SLERR_DEFAULT_LANGUAGE_RETURNED;
inline constexpr uint32_t kSlErrOutOfMemory = SLERR_OUT_OF_MEMORY;
inline constexpr uint32_t kSlErrCantUninstallComponentLanguage =
    SLERR_CANT_UNINSTALL_COMPONENT_LANGUAGE;

// Counted string: u32 size, then size bytes.
inline constexpr uint32_t kDbStringHeader = 4;
inline constexpr uint32_t kDbStringMaxSize = 508;

// DbRecordKind, at +0 of every named record.
inline constexpr uint16_t kDbKindAttribute = 1;
inline constexpr uint16_t kDbKindComponent = 2;
inline constexpr uint16_t kDbKindPath = 3;
inline constexpr uint16_t kDbKindEnum = 4;
inline constexpr uint16_t kDbKindGroup = 5;
inline constexpr uint16_t kDbKindTable = 6;

// Named record header (kinds 1 to 6).
inline constexpr uint32_t kDbRecKind = 0;      // u16
inline constexpr uint32_t kDbRecName = 2;      // DbRef
inline constexpr uint32_t kDbRecReserved = 8;  // DbRef
inline constexpr uint32_t kDbRecId = 14;       // u32
inline constexpr uint32_t kDbNamedHeaderSize = 18;

// DbAttributeRecord, kind 1.
inline constexpr uint32_t kDbAttrSize = 60;
inline constexpr uint32_t kDbAttrAccess = 18;  // u32; bit 31 the storage flag
inline constexpr uint32_t kDbAttrType = 22;    // u32
inline constexpr uint32_t kDbAttrEnum = 26;
inline constexpr uint32_t kDbAttrValue = 32;
inline constexpr uint32_t kDbAttrDescription = 38;
inline constexpr uint32_t kDbAttrNext = 44;
inline constexpr uint32_t kDbAttrPragma = 50;
inline constexpr uint32_t kDbAccessStorageBit = 0x80000000u;
inline constexpr uint32_t kDbAccessUnsupported = 4;

// DbComponentRecord, kind 2 (one per language variant).
inline constexpr uint32_t kDbCompSize = 84;
inline constexpr uint32_t kDbCompDescription = 18;
inline constexpr uint32_t kDbCompLanguage = 24;
inline constexpr uint32_t kDbCompFirstPath = 30;
inline constexpr uint32_t kDbCompFirstEnum = 36;
inline constexpr uint32_t kDbCompFirstTable = 42;
inline constexpr uint32_t kDbCompFirstGroup = 48;
inline constexpr uint32_t kDbCompNextVariant = 60;
inline constexpr uint32_t kDbCompPragma = 70;

// Path record, kind 3.
inline constexpr uint32_t kDbPathSize = 30;
inline constexpr uint32_t kDbPathHasText = 14;  // u16: 1 text at +18, 2 none
inline constexpr uint32_t kDbPathOs = 16;       // u16
inline constexpr uint32_t kDbPathText = 18;
inline constexpr uint32_t kDbPathNext = 24;

// Enumeration record, kind 4, and its entries.
inline constexpr uint32_t kDbEnumSize = 34;
inline constexpr uint32_t kDbEnumType = 14;   // u32
inline constexpr uint32_t kDbEnumCount = 18;  // u32
inline constexpr uint32_t kDbEnumFirst = 22;
inline constexpr uint32_t kDbEnumNext = 28;
inline constexpr uint32_t kDbEntrySize = 18;
inline constexpr uint32_t kDbEntryName = 0;
inline constexpr uint32_t kDbEntryValue = 6;
inline constexpr uint32_t kDbEntryNext = 12;

// DbGroupRecord, kind 5, and its key list {u32 count, count u32 ids}.
inline constexpr uint32_t kDbGroupSize = 64;
inline constexpr uint32_t kDbGroupClass = 18;
inline constexpr uint32_t kDbGroupKeys = 24;
inline constexpr uint32_t kDbGroupDescription = 30;
inline constexpr uint32_t kDbGroupNext = 36;
inline constexpr uint32_t kDbGroupFirstAttr = 42;
inline constexpr uint32_t kDbGroupTable = 48;
inline constexpr uint32_t kDbGroupPragma = 54;
inline constexpr uint32_t kDbMaxKeys = 127;

// Table record, kind 6, and its key columns, rows and cells.
inline constexpr uint32_t kDbTableSize = 44;
inline constexpr uint32_t kDbTableGroupId = 14;   // u32
inline constexpr uint32_t kDbTableKeyCount = 18;  // u32
inline constexpr uint32_t kDbTableRowCount = 22;  // u32
inline constexpr uint32_t kDbTableFirstColumn = 26;
inline constexpr uint32_t kDbTableFirstRow = 32;
inline constexpr uint32_t kDbTableNext = 38;
inline constexpr uint32_t kDbColumnSize = 16;
inline constexpr uint32_t kDbColumnAttr = 0;  // u32
inline constexpr uint32_t kDbColumnFirstCell = 4;
inline constexpr uint32_t kDbColumnNext = 10;
inline constexpr uint32_t kDbRowSize = 16;
inline constexpr uint32_t kDbRowNumber = 0;  // u32
inline constexpr uint32_t kDbRowFirstCell = 4;
inline constexpr uint32_t kDbRowNext = 10;
inline constexpr uint32_t kDbCellSize = 26;
inline constexpr uint32_t kDbCellColumn = 0;  // u32
inline constexpr uint32_t kDbCellRow = 4;     // u32
inline constexpr uint32_t kDbCellValue = 8;
inline constexpr uint32_t kDbCellNextInRow = 14;
inline constexpr uint32_t kDbCellNextInColumn = 20;

// DbValueRecord.
inline constexpr uint32_t kDbValueSize = 32;
inline constexpr uint32_t kDbValueType = 0;      // u32
inline constexpr uint32_t kDbValueDataSize = 4;  // u32
inline constexpr uint32_t kDbValueMaxSize = 8;   // u32
inline constexpr uint32_t kDbValueLength = 12;   // u32
inline constexpr uint32_t kDbValueData = 16;
inline constexpr uint32_t kDbValueMaxData = 512;

// DmiDataType values the store itself distinguishes.
inline constexpr uint32_t kDbTypeCounter = 1;
inline constexpr uint32_t kDbTypeCounter64 = 2;
inline constexpr uint32_t kDbTypeGauge = 3;
inline constexpr uint32_t kDbTypeInteger = 5;
inline constexpr uint32_t kDbTypeInteger64 = 6;
inline constexpr uint32_t kDbTypeOctetString = 7;
inline constexpr uint32_t kDbTypeDisplayString = 8;
inline constexpr uint32_t kDbTypeDate = 11;
inline constexpr uint32_t kDbTypeInstrumented = 0xFFFF0001u;  // the value names a path

#endif  // SERVICELAYER_DB_DB_RECORDS_H_
