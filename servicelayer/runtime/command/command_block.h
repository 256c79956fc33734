// The DMI 1.x command block (DmiCommandBlock): its field offsets, the
// command codes with their properties (which task serves a code, whether it
// needs a registered handle and a confirm buffer, whether it has confirm
// data), and the internal codes that stand for a public one. The block is
// read and written only through BlockView (block_view.h).
//
// All fields are u32, little-endian, offsets from the block start. Header-
// only: constants and a constexpr table; safe on any thread.
#ifndef SERVICELAYER_RUNTIME_COMMAND_COMMAND_BLOCK_H_
#define SERVICELAYER_RUNTIME_COMMAND_COMMAND_BLOCK_H_

#include <cstddef>
#include <cstdint>

namespace cmd {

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

// The indication block of an instrumentation.
inline constexpr uint32_t kIndOffKind = 4;        // must be 1
inline constexpr uint32_t kIndOffDate = 16;       // 28-byte DMI date
inline constexpr uint32_t kIndDateSize = 28;
inline constexpr uint32_t kIndOffCompletion = 44;
inline constexpr uint32_t kIndOffMinLength = 48;  // the length must not be below it
inline constexpr uint32_t kIndMinLength = 52;     // more than 51

inline constexpr uint32_t kCodeMask = 0x3FFFFFFF;
inline constexpr uint32_t kCodeHighBits = 0xC0000000;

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
// The smallest confirm buffer of the codes that need one.
inline constexpr uint32_t kMinConfirmBuffer = 512;

// How a code is served.
enum class CmdRoute : uint8_t {
  kNone,         // not a command: 514
  kTask,         // queued as task `task`
  kRegisterMa,   // 0x100: registered at once, confirmed by task 5
  kUnregisterMa, // 0x101: task 5 on a copy of the registration
  kCancel,       // 0x102: answered at once, no confirm message
  kUnregisterCi, // 0x401: answered and confirmed at once
  kGetVersion,   // 0x50C: answered and confirmed at once
};

struct CmdCodeInfo {
  uint32_t code;
  CmdRoute route;
  uint8_t task;       // for kTask (and 10 for 0x400)
  bool handle;        // the management handle must be the client's
  bool buffer;        // a confirm buffer of at least 512 bytes
  bool data;          // has confirm data (else its confirm length counts as 0)
  uint32_t minLength; // the block must reach at least this far
};

// Task-handler numbers (task_manager.h holds the table).
inline constexpr uint8_t kTaskDb = 0;
inline constexpr uint8_t kTaskInstall = 8;
inline constexpr uint8_t kTaskUninstall = 9;
inline constexpr uint8_t kTaskCiRegister = 10;

// The properties of a public code (bits 30 and 31 removed), or null.
[[nodiscard]] const CmdCodeInfo* CmdLookupCode(uint32_t code);

// True for the codes whose confirm length counts as 0 everywhere.
[[nodiscard]] bool CmdHasNoConfirmData(uint32_t code);

// The internal codes 0x546 to 0x554 that stand for a public code, with the
// mark they leave on the CallerInfo.
enum class CmdInternalMark : uint8_t {
  kNone,
  kGroupOrLanguageList,
  kAttributeGetSet,
  kComponentList,
  kNextComponentList,
};
struct CmdInternalCode {
  uint32_t internal;
  uint32_t code;
  CmdInternalMark mark;
};
// The mapping of an internal code, or null (0x54A to 0x54F have none).
[[nodiscard]] const CmdInternalCode* CmdLookupInternal(uint32_t code);
// True for 0x546 to 0x554, the internal range.
[[nodiscard]] constexpr bool CmdIsInternalRange(uint32_t code) {
  return code >= 0x546 && code <= 0x554;
}

// The codes whose steps change the database (write-back on, then commit).
[[nodiscard]] bool CmdChangesDatabase(uint32_t code);

}  // namespace cmd

#endif  // SERVICELAYER_RUNTIME_COMMAND_COMMAND_BLOCK_H_
