// Error reporting of the MIF compiler: every stage reports through
// MifErrReport(line, column, code). The code's thousands digit is the
// severity (1 INFO, 2 WARNING, 3 ERROR, 4 FATAL); a compilation fails when
// the highest code is above 2000.
//
// A report becomes one line of the open error file
//   "<SEVERITY>: <code> (<line>, <column>) " CR LF
// (the parenthesised part is left out when line or column is kMifNoPos),
// and, when a caller's error-text buffer is set, one counted string
// {u32 length, text after "<SEVERITY>: "} appended behind the buffer's
// u32 count.
//
// A FATAL report (codes 4000 to 4999) goes through MifFatal, which does
// not return: after writing the report it unwinds by MifFatalError to the
// entry of the running stage (token-table build, parse, the BIF writer's
// reads of the token table), which turns it into the result 4000. Nothing
// between a report and its stage entry owns a resource that the unwinding
// would leak. MifErrReport is for the codes below 4000.
//
// State lives in the compiler context (mif_context.h): one compilation at a
// time, under the service layer's global lock. Not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_ERROR_H_
#define SERVICELAYER_MIF_MIF_ERROR_H_

#include <cstdint>
#include <exception>
#include <string>

inline constexpr uint32_t kMifNoPos = 0xFFFFFFFFu;
inline constexpr int16_t kMifFatalResult = 4000;
inline constexpr uint16_t kMifErrFileIo = 4900;  // token table or BIF file failure
inline constexpr uint32_t kMifErrBufferHeader = 4;

// The statement the parser is in: the base of its clause errors and the
// statement that error recovery skips to.
enum class MifSection : int {
  kNone = 0,
  kAttribute = 1,
  kComponent = 2,
  kEnumeration = 3,
  kGroup = 4,
  kPath = 5,
  kTable = 6,
};
// 500, 600, 550, 700, 800, 650; 0 for any other section.
[[nodiscard]] uint16_t MifSectionBase(MifSection section);

// Thrown by MifFatal; caught only at a stage entry.
class MifFatalError : public std::exception {
 public:
  explicit MifFatalError(uint16_t code) : code_(code) {}
  [[nodiscard]] uint16_t code() const { return code_; }
  [[nodiscard]] const char* what() const noexcept override { return "MIF FATAL"; }

 private:
  uint16_t code_;
};

// Reports `code` at (line, column); kMifNoPos in either leaves the position
// out. Returns 0. A FATAL code here is a programming error: debug builds
// assert; a release build reports it and leaves the stage as MifFatal does.
int MifErrReport(uint32_t line, uint32_t column, uint16_t code);
// Reports the FATAL `code` at (line, column) as MifErrReport would and
// leaves the running stage; never returns.
[[noreturn]] void MifFatal(uint32_t line, uint32_t column, uint16_t code);

// The first failed access of a compiler file (the token table, the BIF
// file) since MifErrFileOpen, as "<path>: <what the system said>" ("" when
// none failed). It outlives the compiler's reset, so that the install
// that failed can name the file and the cause (4900 alone says neither).
void MifErrNoteFileFailure(const std::string& path, const char* cause);
[[nodiscard]] const std::string& MifErrFileFailure();

// Highest severity = 0; creates (or empties) the error file at `path`.
// 0, or 2 when it cannot be created.
[[nodiscard]] uint16_t MifErrFileOpen(const char* path);
// Closes the error file and deletes it when nothing was written. 0, or 2
// when no file was open or closing or deleting failed.
uint16_t MifErrFileClose();

// The caller's error-text buffer: `size` bytes at `start`, owned by the
// caller, which keeps it alive until MifErrBufferClear. A buffer of fewer
// than 4 bytes counts as absent.
void MifErrBufferSet(uint8_t* start, uint32_t size);
void MifErrBufferClear();
// count = 0 and the write position right after the count.
void MifErrBufferReset();

[[nodiscard]] int16_t MifErrGetMaxSeverity();
void MifErrRaiseSeverity(int16_t value);
// Severity x 1000 of `code`; remembers code % 1000 when code is not 0.
int16_t MifErrSetLast(uint16_t code);
// The last error number (code % 1000 of the last nonzero code).
[[nodiscard]] uint16_t MifErrGetLast();

#endif  // SERVICELAYER_MIF_MIF_ERROR_H_
