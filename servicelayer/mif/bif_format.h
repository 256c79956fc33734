// The layout of a BIF file, the compiled binary form of one MIF component:
// a 48-byte header at offset 0 and records of eight kinds at absolute byte
// offsets, strings and values behind them. Offset 0 means none. Every
// offset (o) and value (u) field sits in a 4-byte slot; a file whose
// widths are below 4 uses the slot's first bytes. Every file this system
// writes has widths of 4 and byte order 0 (little-endian). The full tables
// are in docs/bif-format.md. DO NOT CHANGE: BIF files are exchanged between
// the compiler, the loader and the shrink of the database.
#ifndef SERVICELAYER_MIF_BIF_FORMAT_H_
#define SERVICELAYER_MIF_BIF_FORMAT_H_

#include <cstdint>

enum class BifRecordKind : uint32_t {
  kHeader = 0,
  kPath = 1,
  kPathEntry = 2,
  kGroup = 3,
  kKey = 4,
  kValue = 5,  // one table cell
  kAttribute = 6,
  kEnumEntry = 7,
};
inline constexpr uint32_t kBifRecordKinds = 8;

// Header, kind 0.
inline constexpr uint32_t kBifHeaderSize = 48;
inline constexpr uint32_t kBifHdrIdent = 0;  // "v1.0"
inline constexpr uint32_t kBifHdrByteOrder = 4;
inline constexpr uint32_t kBifHdrOffsetWidth = 5;
inline constexpr uint32_t kBifHdrValueWidth = 6;
inline constexpr uint32_t kBifHdrLengthWidth = 7;
inline constexpr uint32_t kBifHdrLanguage = 8;
inline constexpr uint32_t kBifHdrName = 12;
inline constexpr uint32_t kBifHdrDescription = 16;
inline constexpr uint32_t kBifHdrPragma = 20;
inline constexpr uint32_t kBifHdrPathCount = 24;
inline constexpr uint32_t kBifHdrPaths = 28;
inline constexpr uint32_t kBifHdrGroupCount = 32;
inline constexpr uint32_t kBifHdrGroups = 36;
inline constexpr uint32_t kBifHdrReservedCount = 40;
inline constexpr uint32_t kBifHdrReservedOffset = 44;
inline constexpr char kBifIdent[] = "v1.0";
inline constexpr uint8_t kBifLittleEndian = 0;
inline constexpr uint8_t kBifBigEndian = 1;
inline constexpr uint32_t kBifMaxWidth = 4;

// Path, kind 1.
inline constexpr uint32_t kBifPathSize = 12;
inline constexpr uint32_t kBifPathName = 0;
inline constexpr uint32_t kBifPathEntryCount = 4;
inline constexpr uint32_t kBifPathEntries = 8;

// Path entry, kind 2.
inline constexpr uint32_t kBifPathEntrySize = 8;
inline constexpr uint32_t kBifEntryEnv = 0;   // environment code 1..8
inline constexpr uint32_t kBifEntryFile = 4;  // 0 for a direct interface

// Group, kind 3.
inline constexpr uint32_t kBifGroupSize = 44;
inline constexpr uint32_t kBifGroupId = 0;
inline constexpr uint32_t kBifGroupName = 4;
inline constexpr uint32_t kBifGroupClass = 8;
inline constexpr uint32_t kBifGroupDescription = 12;
inline constexpr uint32_t kBifGroupPragma = 16;
inline constexpr uint32_t kBifGroupKeyCount = 20;
inline constexpr uint32_t kBifGroupKeys = 24;
inline constexpr uint32_t kBifGroupAttrCount = 28;
inline constexpr uint32_t kBifGroupAttrs = 32;
inline constexpr uint32_t kBifGroupCellCount = 36;
inline constexpr uint32_t kBifGroupCells = 40;
// The cell count BifReadGroup reports for a keyed group with an id and no
// cells: it gets an empty table.
inline constexpr uint32_t kBifEmptyTable = 0xFFFFFFFFu;

// Key, kind 4.
inline constexpr uint32_t kBifKeySize = 4;

// Value, kind 5 (a table cell; also bytes 36..47 of an attribute).
inline constexpr uint32_t kBifValueSize = 12;
inline constexpr uint32_t kBifValueAttrId = 0;
inline constexpr uint32_t kBifValueKind = 4;
inline constexpr uint32_t kBifValueData = 8;
inline constexpr uint32_t kBifValueLiteral = 0;
inline constexpr uint32_t kBifValuePath = 1;  // the data is the counted name of a path

// Attribute, kind 6.
inline constexpr uint32_t kBifAttrSize = 48;
inline constexpr uint32_t kBifAttrName = 0;
inline constexpr uint32_t kBifAttrDescription = 4;
inline constexpr uint32_t kBifAttrPragma = 8;
inline constexpr uint32_t kBifAttrAccess = 12;
inline constexpr uint32_t kBifAttrStorage = 16;
inline constexpr uint32_t kBifAttrType = 20;
inline constexpr uint32_t kBifAttrEnumCount = 24;
inline constexpr uint32_t kBifAttrEnumEntries = 28;
inline constexpr uint32_t kBifAttrMaxSize = 32;
inline constexpr uint32_t kBifAttrValueView = 36;  // {id, kind, data} as a value record
inline constexpr uint32_t kBifAttrId = 36;
inline constexpr uint32_t kBifAttrValueKind = 40;
inline constexpr uint32_t kBifAttrValue = 44;

// Enumeration entry, kind 7.
inline constexpr uint32_t kBifEnumEntrySize = 8;
inline constexpr uint32_t kBifEnumValue = 0;
inline constexpr uint32_t kBifEnumSymbol = 4;

// Strings: a length in the string-length width, then the bytes. Strings
// up to this length come back in the codec's static buffer.
inline constexpr uint32_t kBifStaticStringMax = 508;
// Value data of the fixed-size types.
inline constexpr uint32_t kBifDateSize = 28;
inline constexpr uint32_t kBifInt64Size = 8;
inline constexpr uint32_t kBifInt32Size = 4;
inline constexpr uint32_t kBifCountedHeader = 4;

#endif  // SERVICELAYER_MIF_BIF_FORMAT_H_
