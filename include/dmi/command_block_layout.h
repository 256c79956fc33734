// The DMI 1.x command block (DmiCommandBlock) as the service layer and its
// clients lay it out: the offsets of its fields and the command codes. All
// fields are u32, little-endian, offsets from the block start; a block is
// read and written only through byte accessors (base/bytes.h). What a side
// does with a code (servicelayer/runtime/command/command_block.h: routes
// and checks; clients/local/command_block.h: the blocks the local DMI 2.0
// API builds) stays with that side.
//
// Header-only constants; safe on any thread.
#ifndef DMI_COMMAND_BLOCK_LAYOUT_H_
#define DMI_COMMAND_BLOCK_LAYOUT_H_

#include <cstdint>

namespace dmiblock {

// Fixed fields.
inline constexpr uint32_t kOffLevel = 0;
inline constexpr uint32_t kOffCode = 4;
inline constexpr uint32_t kOffLength = 8;
inline constexpr uint32_t kOffMgmtHandle = 12;
inline constexpr uint32_t kOffCmdHandle = 16;
inline constexpr uint32_t kOffLanguage = 20;     // counted string, 0 = none
inline constexpr uint32_t kOffSecondOffset = 24; // must not exceed the length
inline constexpr uint32_t kOffConfirmLength = 28;
inline constexpr uint32_t kOffConfirmBuffer = 32;  // the client's token; never ours
inline constexpr uint32_t kOffRequestCount = 36;
inline constexpr uint32_t kOffConfirmCount = 40;
inline constexpr uint32_t kOffStatus = 44;
inline constexpr uint32_t kOffCiRequest = 48;    // given to an instrumentation
inline constexpr uint32_t kOffCiFreeSpace = 52;
inline constexpr uint32_t kOffCiWrite = 56;      // offset from the confirm buffer
inline constexpr uint32_t kOffCiResponseFn = 60;
inline constexpr uint32_t kOffRequests = 64;
inline constexpr uint32_t kHeaderSize = 64;      // the smallest block

// Command-specific fields the dispatch reads.
inline constexpr uint32_t kOffComponent = 64;     // most commands; 0x400
inline constexpr uint32_t kOffGroup = 68;
inline constexpr uint32_t kOffAttribute = 72;
inline constexpr uint32_t kOffMaResponseFn = 64;  // 0x100
inline constexpr uint32_t kOffMaIndicationFn = 68;
inline constexpr uint32_t kOffCiUnregHandle = 64; // 0x401
inline constexpr uint32_t kOffCiAccessFn = 68;    // 0x400
inline constexpr uint32_t kOffCiCancelFn = 72;
inline constexpr uint32_t kOffCiItemCount = 76;
inline constexpr uint32_t kOffCiItems = 80;       // {group, attribute}, 8 bytes each
inline constexpr uint32_t kCiItemSize = 8;
inline constexpr uint32_t kOffClassFilter = 68;   // component lists
inline constexpr uint32_t kOffKeyCount = 72;      // component lists and rows
inline constexpr uint32_t kOffKeyList = 76;
inline constexpr uint32_t kOffFileCount = 68;     // installs
inline constexpr uint32_t kOffFiles = 72;         // {file type, name offset}
inline constexpr uint32_t kFileEntrySize = 8;
inline constexpr uint32_t kOffRequestArray = 68;  // 0x300, 0x301 to 0x303
inline constexpr uint32_t kGetRequestSize = 16;   // {group, key count, key offset, attribute}
inline constexpr uint32_t kSetRequestSize = 20;   // ... then the value offset
inline constexpr uint32_t kKeyEntrySize = 12;     // {attribute id, DmiDataType, value offset}
inline constexpr uint32_t kOffRowStartAttr = 80;  // rows: the attribute to continue after
// Add and delete row: the key list and the value list.
inline constexpr uint32_t kOffRowKeyCount = 76;
inline constexpr uint32_t kOffRowKeyList = 80;
inline constexpr uint32_t kOffRowValueCount = 84;
inline constexpr uint32_t kOffRowValueList = 88;

// The Ex lists (0x540 to 0x545): bit 0 asks for descriptions, bit 1 for
// pragmas.
inline constexpr uint32_t kOffListTextBits = 84;

// Command codes.
inline constexpr uint32_t kRegisterMgmt = 0x100;
inline constexpr uint32_t kUnregisterMgmt = 0x101;
inline constexpr uint32_t kCancel = 0x102;
inline constexpr uint32_t kCancelAll = 0x150;     // a cancel code matching every command
inline constexpr uint32_t kCancelCiHandle = 0x151;
inline constexpr uint32_t kListComponent = 0x200;
inline constexpr uint32_t kListFirstComponent = 0x201;
inline constexpr uint32_t kListNextComponent = 0x202;
inline constexpr uint32_t kListComponentDesc = 0x203;
inline constexpr uint32_t kListGroup = 0x204;
inline constexpr uint32_t kListFirstGroup = 0x205;
inline constexpr uint32_t kListNextGroup = 0x206;
inline constexpr uint32_t kListGroupDesc = 0x207;
inline constexpr uint32_t kListAttribute = 0x208;
inline constexpr uint32_t kListFirstAttribute = 0x209;
inline constexpr uint32_t kListNextAttribute = 0x20A;
inline constexpr uint32_t kListAttributeDesc = 0x20B;
inline constexpr uint32_t kGetAttribute = 0x300;
inline constexpr uint32_t kSetAttribute = 0x301;
inline constexpr uint32_t kSetReserveAttribute = 0x302;
inline constexpr uint32_t kSetReleaseAttribute = 0x303;
inline constexpr uint32_t kGetRow = 0x304;
inline constexpr uint32_t kGetFirstRow = 0x305;
inline constexpr uint32_t kGetNextRow = 0x306;
inline constexpr uint32_t kRegisterCi = 0x400;
inline constexpr uint32_t kUnregisterCi = 0x401;
inline constexpr uint32_t kCiInstall = 0x402;
inline constexpr uint32_t kCiUninstall = 0x403;
inline constexpr uint32_t kAddRow = 0x500;
inline constexpr uint32_t kDeleteRow = 0x501;
inline constexpr uint32_t kAddLanguage = 0x502;
inline constexpr uint32_t kDeleteLanguage = 0x503;
inline constexpr uint32_t kAddGroup = 0x504;
inline constexpr uint32_t kDeleteGroup = 0x505;
inline constexpr uint32_t kGetComponentPragma = 0x506;
inline constexpr uint32_t kGetGroupPragma = 0x507;
inline constexpr uint32_t kGetAttributePragma = 0x508;
inline constexpr uint32_t kListLanguages = 0x509;
inline constexpr uint32_t kAddComponent = 0x50A;
inline constexpr uint32_t kDeleteComponent = 0x50B;
inline constexpr uint32_t kGetVersion = 0x50C;
inline constexpr uint32_t kSubscriptionNotice = 0x517;
inline constexpr uint32_t kDeliverEvent = 0x518;
inline constexpr uint32_t kListComponentEx = 0x540;
inline constexpr uint32_t kListNextComponentEx = 0x541;
inline constexpr uint32_t kListGroupEx = 0x542;
inline constexpr uint32_t kListNextGroupEx = 0x543;
inline constexpr uint32_t kListAttributeEx = 0x544;
inline constexpr uint32_t kListNextAttributeEx = 0x545;
// The internal attribute set: 0x301 sent from the service layer's own
// process, audited as the set of many values.
inline constexpr uint32_t kInternalSetAttribute = 0x547;
// The internal attribute get: 0x300 sent from the service layer's own
// process, answered from the database only.
inline constexpr uint32_t kInternalGetAttribute = 0x546;

}  // namespace dmiblock

#endif  // DMI_COMMAND_BLOCK_LAYOUT_H_
