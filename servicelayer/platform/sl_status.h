// The status words of the service layer: every value a command block, a
// confirm, the database, the compiler's callers and the instrumentation
// answer with. Names and values are fixed (management applications and
// stored error files compare them); this is the one place they are
// defined. The printable names for the command trace are a table of the
// runtime over these same constants.
//
// Families: 0x0-0x2 success, 0x100 the database, 0x200 the service layer,
// 0x1000-0x4000 legacy platform families (kept for their names), 0x6000 the
// component interface's transport, 0x10000 the instrumentation (CPERR_),
// 0x20000 the service layer's extensions. Two pairs share a value
// (DOS_OM_ERRORS and OMERR_OUT_OF_PARTITION_MEMORY; SLERR_OVERLAY_NOT_SUPPORTED
// and SLERR_DUPLICATE_GROUP_ID): a name lookup gives the first of each.
#ifndef SERVICELAYER_PLATFORM_SL_STATUS_H_
#define SERVICELAYER_PLATFORM_SL_STATUS_H_

#include <cstdint>

inline constexpr uint32_t SLERR_NO_ERROR = 0x0;
inline constexpr uint32_t SLERR_NO_ERROR_MORE_DATA = 0x1;
inline constexpr uint32_t SLERR_DEFAULT_LANGUAGE_RETURNED = 0x2;
inline constexpr uint32_t DBERR_ATTRIBUTE_NOT_FOUND = 0x100;
inline constexpr uint32_t DBERR_VALUE_EXCEEDS_MAXSIZE = 0x101;
inline constexpr uint32_t DBERR_COMPONENT_NOT_FOUND = 0x102;
inline constexpr uint32_t DBERR_ENUM_ERROR = 0x103;
inline constexpr uint32_t DBERR_GROUP_NOT_FOUND = 0x104;
inline constexpr uint32_t DBERR_ILLEGAL_KEYS = 0x105;
inline constexpr uint32_t DBERR_ILLEGAL_TO_SET = 0x106;
inline constexpr uint32_t DBERR_OVERLAY_NAME_NOT_FOUND = 0x107;
inline constexpr uint32_t DBERR_ILLEGAL_TO_GET = 0x108;
inline constexpr uint32_t DBERR_NO_DESCRIPTION = 0x109;
inline constexpr uint32_t DBERR_ROW_NOT_FOUND = 0x10A;
inline constexpr uint32_t DBERR_DIRECT_INTERFACE_NOT_REGISTERED = 0x10B;
inline constexpr uint32_t DBERR_DATABASE_CORRUPT = 0x10C;
inline constexpr uint32_t DBERR_ATTRIBUTE_NOT_SUPPORTED = 0x10D;
inline constexpr uint32_t DBERR_NO_PRAGMA = 0x10E;
inline constexpr uint32_t DBERR_VALUE_UNKNOWN = 0x10F;
inline constexpr uint32_t SLERR_BUFFER_FULL = 0x200;
inline constexpr uint32_t SLERR_ILL_FORMED_COMMAND = 0x201;
inline constexpr uint32_t SLERR_ILLEGAL_COMMAND = 0x202;
inline constexpr uint32_t SLERR_ILLEGAL_HANDLE = 0x203;
inline constexpr uint32_t SLERR_OUT_OF_MEMORY = 0x204;
inline constexpr uint32_t SLERR_NULL_COMPLETION_FUNCTION = 0x205;
inline constexpr uint32_t SLERR_NULL_RESPONSE_BUFFER = 0x206;
inline constexpr uint32_t SLERR_CMD_HANDLE_IN_USE = 0x207;
inline constexpr uint32_t SLERR_ILLEGAL_DMI_LEVEL = 0x208;
inline constexpr uint32_t SLERR_UNKNOWN_CI_REGISTRY = 0x209;
inline constexpr uint32_t SLERR_COMMAND_CANCELED = 0x20A;
inline constexpr uint32_t SLERR_INSUFFICIENT_PRIVILEGES = 0x20B;
inline constexpr uint32_t SLERR_NULL_ACCESS_FUNCTION = 0x20C;
inline constexpr uint32_t SLERR_FILE_ERROR = 0x20D;
inline constexpr uint32_t SLERR_EXEC_FAILURE = 0x20E;
inline constexpr uint32_t SLERR_BAD_MIF_FILE = 0x20F;
inline constexpr uint32_t SLERR_INVALID_FILE_TYPE = 0x210;
inline constexpr uint32_t SLERR_SL_INACTIVE = 0x211;
inline constexpr uint32_t SLERR_UNICODE_NOT_SUPPORTED = 0x212;
inline constexpr uint32_t SLERR_CANT_UNINSTALL_SL_COMPONENT = 0x213;
inline constexpr uint32_t SLERR_CANT_UNINSTALL_COMPONENT_LANGUAGE = 0x219;
inline constexpr uint32_t SLERR_CANT_UNINSTALL_GROUP = 0x21A;
inline constexpr uint32_t SLERR_UNABLE_TO_ADD_ROW = 0x21B;
inline constexpr uint32_t SLERR_UNABLE_TO_DELETE_ROW = 0x21C;
inline constexpr uint32_t DOS_OM_ERRORS = 0x1000;
inline constexpr uint32_t OMERR_OUT_OF_PARTITION_MEMORY = 0x1000;
inline constexpr uint32_t OMERR_OVERLAY_NOT_FOUND = 0x1001;
inline constexpr uint32_t OMERR_READING_FILE = 0x1002;
inline constexpr uint32_t DMI_DOS_SYSTEM_ERRORS = 0x1100;
inline constexpr uint32_t DOSERR_SL_BUSY = 0x1101;
inline constexpr uint32_t WINERR_OUT_OF_DPMI_MEMORY = 0x2000;
inline constexpr uint32_t WINERR_OUT_OF_DPMI_CALLBACKS = 0x2001;
inline constexpr uint32_t WINERR_UNABLE_TO_FIND_TASK_HANDLE = 0x2002;
inline constexpr uint32_t SLERR_NOT_INITIALIZED = 0x3000;
inline constexpr uint32_t SLERR_IPC_CREATE_ERROR = 0x3001;
inline constexpr uint32_t SLERR_THREAD_CREATE_ERROR = 0x3002;
inline constexpr uint32_t SLERR_QUEUE_CREATE_ERROR = 0x3003;
inline constexpr uint32_t SLERR_SL_TERMINATED = 0x3004;
inline constexpr uint32_t SLERR_CMD_EXCEPTION = 0x3005;
inline constexpr uint32_t SLERR_SYNC_SETUP_ERROR = 0x3006;
inline constexpr uint32_t SLERR_SL_DLL_MISMATCH = 0x3007;
inline constexpr uint32_t DMI_UNIX_ERRORS = 0x4000;
inline constexpr uint32_t SLERR_OVERLAY_NOT_SUPPORTED = 0x20000;
inline constexpr uint32_t SLERR_SL_CALLED_WITH_SL_THREADID = 0x20001;
inline constexpr uint32_t SLERR_MULTIPLE_MIF_INSTALLATION_IS_NOT_SUPPORTED = 0x20002;
inline constexpr uint32_t SLERR_MIF_ADDITION_IS_NOT_SUPPORTED = 0x20003;
inline constexpr uint32_t SLERR_COULDNT_PIPE_COMMAND_TO_COMPONENT = 0x6000;
inline constexpr uint32_t SLERR_SL_CALLED_WITH_CALLBACK_THREADID = 0x6001;
inline constexpr uint32_t SLERR_COULDNT_CREATE_COMPONENT_THREAD = 0x6002;
inline constexpr uint32_t SLERR_COULDNT_CREATE_COMPONENT_HANDLES = 0x6003;
inline constexpr uint32_t SLERR_COMMAND_FAILED_SECURITY = 0x6004;
inline constexpr uint32_t SLERR_TOO_MANY_KEYS_IN_GROUP = 0x6005;
inline constexpr uint32_t SLERR_SL_TOO_BUSY = 0x6081;
inline constexpr uint32_t CPERR_MODULE_REMOVED = 0x10000;
inline constexpr uint32_t CPERR_CANCEL_ERROR = 0x10001;
inline constexpr uint32_t CPERR_INVALID_OVERLAY = 0x10002;
inline constexpr uint32_t CPERR_CI_TERMINATED = 0x10003;
inline constexpr uint32_t CPERR_GET_ERROR = 0x10004;
inline constexpr uint32_t CPERR_KEY_ERROR = 0x10005;
inline constexpr uint32_t CPERR_RELEASE_ERROR = 0x10006;
inline constexpr uint32_t CPERR_RESERVE_ERROR = 0x10007;
inline constexpr uint32_t CPERR_ROW_ERROR = 0x10008;
inline constexpr uint32_t CPERR_SET_ERROR = 0x10009;
inline constexpr uint32_t CPERR_COMPONENT_UNREGISTERED = 0x1000A;
inline constexpr uint32_t CPERR_CANT_LOAD_COMPONENT = 0x1000B;
inline constexpr uint32_t CPERR_CANT_FIND_PROC_ADDR = 0x1000C;
inline constexpr uint32_t SLERR_DUPLICATE_GROUP_ID = 0x20000;

#endif  // SERVICELAYER_PLATFORM_SL_STATUS_H_
