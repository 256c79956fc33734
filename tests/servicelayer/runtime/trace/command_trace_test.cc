// The command trace: the golden file for an open, the three rows of one
// command and a close, and the texts for a code or a status without a name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include <fstream>
#include <sstream>
#include <string>

#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/trace/command_trace.h"
#include "servicelayer/runtime/trace/name_tables.h"
#include "tests/servicelayer/runtime/dispatch/fake_env.h"

namespace {

// Reads the file in binary mode, so the comparison sees every byte the trace wrote, line ends
// included.
std::string readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The 155 dashes frame the table: one rule opens it, one follows the heading, and one closes it
// after the last row.
const std::string kRule = std::string(155, '-') + "\n";
const std::string kHead =
    "|Trace Type  | Cmd Hand |      Command                              | RqCt | CnCt |  "
    "Immediate Return code                   |  Command Block Status      |\n";
// Fills the result column that a row leaves empty: a call row has no immediate return code and a
// return row has no block status. It is 40 wide, like pad's output.
const std::string kNone = "---                                     ";

// Right-pads a name to the 40-character column. For example, "SLERR_NO_ERROR" (14 characters) gets
// 26 spaces.
std::string pad(const std::string& s) { return s + std::string(40 - s.size(), ' '); }

TEST(CommandTrace, GoldenFileForOneCommandAndTheUnknownTexts) {
  fake::Scope scope;
  // The open itself writes the rule, heading and rule, since the golden expects them before the
  // first row.
  ASSERT_EQ(1, CmdTraceOpen("trace.log"));
  ShmClientRef ma = fake::Client(10);
  // DmiRegisterMgmtCmd: its submission, its immediate result, its confirm.
  std::vector<uint8_t> reg = fake::Block(0x100, 72, 0, 512);
  // The value at offset 16 shows as the Cmd Hand column, 00000abc, in all three rows of this
  // command.
  fake::Put(reg, 16, 0xABC);
  fake::Put(reg, 64, 0x11);
  ASSERT_EQ(0u, DispMessage(fake::Command(reg, *ma, "ma"), ma));
  // Lets the confirm run, so the "Confirm Call" row follows this command's rows before the next
  // command is traced.
  fake::RunAll();
  // A code without a name, and a status without one.
  std::vector<uint8_t> unknown = fake::Block(0x600, 80, 0, 0);
  fake::Put(unknown, 16, 1);
  (void)DispMessage(fake::Command(unknown, *ma), ma);
  // The unnamed status gives a plain line naming the command code and the status in hex. The
  // golden then expects a single return row for this block, with SLERR_ILLEGAL_HANDLE and no call
  // row.
  std::vector<uint8_t> odd = fake::Block(0x200, 80, 999, 512);
  fake::Put(odd, 44, 0x12345);
  (void)DispMessage(fake::Command(odd, *ma), ma);
  // The close writes the closing rule and an empty line, so the golden ends in kRule plus "\n".
  CmdTraceClose();

  const std::string name = pad("DmiRegisterMgmtCmd");
  const std::string golden =
      kRule + kHead + kRule +
      "Request Call | 00000abc | " + name + " | 0000 | 0000 |" + kNone + "|" +
      pad("SLERR_NO_ERROR") + "|\n" +
      "Request Rtn. | 00000abc | " + name + " | 0000 | 0001 | " + pad("SLERR_NO_ERROR") + " |" +
      kNone + "|\n" +
      "Confirm Call | 00000abc | " + name + " | 0000 | 0001 |" + kNone + "|" +
      pad("SLERR_NO_ERROR") + "|\n" +
      "Unknown command code: 00000600" + "Unknown command code: 00000600" +
      "Command: 00000200, Unknown command status: 00012345" +
      "Request Rtn. | 00001234 | " + pad("DmiListComponentCmd") + " | 0000 | 0000 | " +
      pad("SLERR_ILLEGAL_HANDLE") + " |" + kNone + "|\n" + kRule + "\n";
  EXPECT_EQ(golden, readFile("trace.log"));
}

TEST(CommandTrace, OpenAndCloseFailures) {
  TraceFilePtr f;
  // A null path, an empty path and a path in a folder that does not exist each fail the same way.
  EXPECT_EQ(SLERR_FILE_ERROR, TraceOpen(nullptr, &f));
  EXPECT_EQ(SLERR_FILE_ERROR, TraceOpen("", &f));
  EXPECT_EQ(SLERR_FILE_ERROR, TraceOpen("no/such/folder/trace.log", &f));
  // The failed opens leave the out-pointer null.
  EXPECT_EQ(nullptr, f);
  // A link or a pipe planted at the path is neither written through nor
  // waited on.
  (void)::unlink("linked.log");  // the scratch folder outlives a run
  (void)::unlink("piped.log");
  { std::ofstream("victim.txt") << "keep"; }
  ASSERT_EQ(0, ::symlink("victim.txt", "linked.log"));
  // The open refuses the link. victim.txt still holding "keep" shows that nothing was truncated or
  // written through it.
  EXPECT_EQ(SLERR_FILE_ERROR, TraceOpen("linked.log", &f));
  std::ifstream in("victim.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("keep", kept);
  ASSERT_EQ(0, ::mkfifo("piped.log", 0600));
  // A FIFO is refused as well, and the test getting past this line shows the open did not block
  // waiting for a reader.
  EXPECT_EQ(SLERR_FILE_ERROR, TraceOpen("piped.log", &f));
  EXPECT_EQ(nullptr, f);
  // Closing a null trace is an error, not a no-op.
  EXPECT_EQ(SLERR_FILE_ERROR, TraceClose(nullptr));
}

TEST(NameTables, CountsAndFirstMatch) {
  // The tables count 47 and 86 named entries. An "Unknown" sentinel sits just past the last
  // counted one.
  EXPECT_EQ(47u, kCommandNameCount);
  EXPECT_EQ(86u, kStatusNameCount);
  EXPECT_STREQ("Unknown", kCommandNameTable[kCommandNameCount].name);
  EXPECT_STREQ("Unknown", kStatusNameTable[kStatusNameCount].name);
  EXPECT_STREQ("SLERR_OVERLAY_NOT_SUPPORTED", TraceStatusName(0x20000));
  EXPECT_STREQ("DOS_OM_ERRORS", TraceStatusName(0x1000));
  EXPECT_STREQ("DmiDeliverEventCmd", TraceCommandName(0x518));
  // A value with no entry gives null from the lookup, not the sentinel's "Unknown".
  EXPECT_EQ(nullptr, TraceCommandName(0x546));
  EXPECT_EQ(nullptr, TraceStatusName(0x12345));
}

}  // namespace
