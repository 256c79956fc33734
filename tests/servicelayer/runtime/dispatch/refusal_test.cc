// The checks a command passes before anything runs: one table of hostile
// and malformed blocks, each with the status it must get.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/trace/command_trace.h"
#include "servicelayer/runtime/trace/name_tables.h"
#include "tests/servicelayer/runtime/dispatch/fake_env.h"

namespace {

using fake::Block;
using fake::Put;

// One row of the table; each row is run against a fresh environment with its own registration.
struct RefusalCase {
  const char* what;
  // Built from the handle because the management application registers inside the loop, so its
  // handle is not known when the table is written.
  std::function<std::vector<uint8_t>(uint32_t handle)> block;
  // The value DispMessage returns at once, before any task runs.
  uint32_t status;
  bool otherClient = false;  // sent by a client that did not register
};

TEST(Refusal, Table) {
  const RefusalCase cases[] = {
      {"63-byte block", [](uint32_t h) { return Block(0x200, 63, h, 512); },
       SLERR_ILL_FORMED_COMMAND},
      {"bit 30 set", [](uint32_t h) { return Block(0x40000200, 80, h, 512); },
       SLERR_ILLEGAL_COMMAND},
      {"level 0x444D3131 accepted",
       [](uint32_t h) {
         // Put overwrites the 32-bit word at +0, which these rows treat as the level. Two values
         // pass and the neighbouring third is refused with SLERR_ILLEGAL_DMI_LEVEL.
         auto b = Block(0x200, 80, h, 512);
         Put(b, 0, 0x444D3131);
         return b;
       },
       SLERR_NO_ERROR},
      {"level 0x444D3231 accepted",
       [](uint32_t h) {
         auto b = Block(0x200, 80, h, 512);
         Put(b, 0, 0x444D3231);
         return b;
       },
       SLERR_NO_ERROR},
      {"level 0x444D3232",
       [](uint32_t h) {
         auto b = Block(0x200, 80, h, 512);
         Put(b, 0, 0x444D3232);
         return b;
       },
       SLERR_ILLEGAL_DMI_LEVEL},
      {"family 0x600", [](uint32_t h) { return Block(0x600, 80, h, 512); }, SLERR_ILLEGAL_COMMAND},
      {"+20 past the length",
       [](uint32_t h) {
         auto b = Block(0x200, 80, h, 512);
         // The word at +20 holds 81, one byte beyond the 80-byte length, so the block is refused
         // as ill-formed.
         Put(b, 20, 81);
         return b;
       },
       SLERR_ILL_FORMED_COMMAND},
      {"another client's handle", [](uint32_t h) { return Block(0x200, 80, h, 512); },
       SLERR_ILLEGAL_HANDLE, true},
      {"511-byte buffer", [](uint32_t h) { return Block(0x300, 68, h, 511); },
       SLERR_NULL_RESPONSE_BUFFER},
      {"0x54A", [](uint32_t h) { return Block(0x54A, 80, h, 512); }, SLERR_ILLEGAL_COMMAND},
      {"unknown 0x401 registration",
       [](uint32_t) {
         // There is no handle and no confirm area; +64 names a registration that was never made.
         auto b = Block(0x401, 68, 0, 0);
         Put(b, 64, 999);
         return b;
       },
       SLERR_UNKNOWN_CI_REGISTRY},
      {"request array past the end",
       [](uint32_t h) {
         auto b = Block(0x300, 84, h, 512);
         Put(b, 36, 2);  // two 16-byte requests from +68 need 100 bytes
         return b;
       },
       SLERR_ILL_FORMED_COMMAND},
      {"request count that wraps 32 bits",
       [](uint32_t h) {
         // With n at 0x0CCCCCCD the true size of the requests is far beyond 88 bytes, so the check
         // must not use the wrapped 32-bit product.
         auto b = Block(0x301, 88, h, 0);
         Put(b, 36, 0x0CCCCCCD);  // 20 * n wraps to 4 in 32 bits
         return b;
       },
       SLERR_ILL_FORMED_COMMAND},
      {"key value past the end",
       [](uint32_t h) {
         auto b = Block(0x304, 96, h, 512);
         Put(b, 72, 1);
         Put(b, 76, 84);  // key {attr, type 8 (string), value at 92}
         Put(b, 84, 1);
         Put(b, 88, 8);
         Put(b, 92, 0);
         Put(b, 92, 100);  // a 100-byte string in a 96-byte block
         return b;
       },
       SLERR_ILL_FORMED_COMMAND},
      {"install file name past the end",
       [](uint32_t) {
         // The word at +76 points at +80 inside the 84-byte block, but +80 holds the largest
         // 32-bit value, so the name read from there cannot end inside the block.
         auto b = Block(0x402, 84, 0, 0);
         Put(b, 68, 1);
         Put(b, 72, 1);
         Put(b, 76, 80);
         Put(b, 80, 0xFFFFFFFF);
         return b;
       },
       SLERR_ILL_FORMED_COMMAND},
      {"served items past the end",
       [](uint32_t) {
         // Same layout that ciBlock builds in the registration tests: component at +64, two
         // functions at +68 and +72, item count at +76, 8-byte items from +80.
         auto b = Block(0x400, 88, 0, 512);
         Put(b, 64, 1);
         Put(b, 68, 5);
         Put(b, 72, 6);
         Put(b, 76, 2);  // two items from +80 need 96 bytes
         return b;
       },
       SLERR_ILL_FORMED_COMMAND},
      {"set string value past the end",
       [](uint32_t h) {
         auto b = Block(0x301, 96, h, 0);
         // One request, counted at +36 as in the wrapping row above.
         Put(b, 36, 1);
         Put(b, 64, 1);
         Put(b, 68, 1);   // group 1, no keys, attribute 2 (a string)
         Put(b, 80, 2);
         Put(b, 84, 88);  // its value at 88 claims 100 bytes
         Put(b, 88, 100);
         return b;
       },
       SLERR_ILL_FORMED_COMMAND},
      {"set integer value in the last four bytes",
       [](uint32_t h) {
         auto b = Block(0x301, 96, h, 0);
         Put(b, 36, 1);
         Put(b, 64, 1);
         Put(b, 68, 1);   // attribute 1, an integer
         Put(b, 80, 1);
         // The value offset is 92, so a 4-byte integer ends at exactly 96, the block length. The
         // expected success pins that a field ending on the last byte is in bounds.
         Put(b, 84, 92);
         return b;
       },
       SLERR_NO_ERROR},
      {"row list shorter than its fields", [](uint32_t h) { return Block(0x304, 80, h, 512); },
       SLERR_ILL_FORMED_COMMAND},
  };
  // A new fake::Scope per row keeps the registrations and the queued tasks of one row out of the
  // next.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake::Scope scope;
    ShmClientRef ma = fake::Client(10);
    ShmClientRef other = fake::Client(11);
    // A handle of 0 would mean the registration failed, and every row depends on a live one.
    const uint32_t handle = fake::RegisterMa(ma);
    ASSERT_NE(0u, handle);
    // Only the "another client's handle" row sends from the client that did not register.
    const ShmClientRef& from = c.otherClient ? other : ma;
    ASSERT_EQ(1, CmdTraceOpen("refusal.log"));
    const std::vector<uint8_t> block = c.block(handle);
    EXPECT_EQ(c.status, DispMessage(fake::Command(block, *from), from));
    CmdTraceClose();
    // Both rows of the submission are in the trace, the second with the result.
    std::ifstream f("refusal.log");
    std::stringstream text;
    text << f.rdbuf();
    // The command code sits at +4. Codes the name table does not know get only the "Unknown
    // command code" line checked.
    const char* name = TraceCommandName(bytes::Get32(block.data() + 4));
    if (name != nullptr) {
      std::string status = TraceStatusName(c.status);
      // Padded to 40 characters so the search matches the fixed-width status column, which is
      // followed by "|---".
      status.resize(40, ' ');
      EXPECT_NE(std::string::npos, text.str().find("Request Call | 00001234 | " + std::string(name)));
      EXPECT_NE(std::string::npos, text.str().find("Request Rtn. | 00001234 | " + std::string(name)));
      EXPECT_NE(std::string::npos, text.str().find("| " + status + " |---"));
    } else {
      EXPECT_NE(std::string::npos, text.str().find("Unknown command code: "));
    }
  }
}

TEST(Refusal, HandleWithoutResponseFunction) {
  fake::Scope scope;
  ShmClientRef ma = fake::Client(10);
  std::vector<uint8_t> reg = Block(0x100, 72, 0, 512);
  // The registration block is 72 bytes and sets only +68; the word at +64, the response function,
  // stays 0.
  Put(reg, 68, 0x12);  // an indication callback only
  // DispMessage only accepts the registration. It completes when fake::RunAll runs the queued
  // task, so MaList is read afterwards.
  ASSERT_EQ(0u, DispMessage(fake::Command(reg, *ma, "ma"), ma));
  fake::RunAll();
  ASSERT_EQ(1u, MaList().size());
  const uint32_t handle = MaList()[0]->handle;
  // The handle is valid, yet a command sent with it is refused because the registration gave no
  // response function.
  EXPECT_EQ(SLERR_NULL_COMPLETION_FUNCTION,
            DispMessage(fake::Command(Block(0x200, 80, handle, 512), *ma), ma));
}

TEST(Refusal, RegistrationWithoutFunctionsLeavesNothing) {
  fake::Scope scope;
  ShmClientRef ma = fake::Client(10);
  // With both +64 and +68 zero the registration is refused at once, so neither a management
  // application nor a task is left behind.
  EXPECT_EQ(SLERR_NULL_COMPLETION_FUNCTION,
            DispMessage(fake::Command(Block(0x100, 72, 0, 512), *ma, "ma"), ma));
  EXPECT_EQ(0u, MaList().size());
  EXPECT_EQ(0u, TmGetCount());
}

TEST(Refusal, ConfirmLengthAboveTheAllocatedArea) {
  fake::Scope scope;
  ShmClientRef ma = fake::Client(10);
  const uint32_t handle = fake::RegisterMa(ma);
  // The block claims 4096 bytes of confirm area; the listener made 512.
  std::vector<uint8_t> b = Block(0x200, 80, handle, 4096);
  // The claimed 4096 is compared with the area the command was built with, so a value that is
  // legal in itself still fails.
  EXPECT_EQ(SLERR_ILL_FORMED_COMMAND, DispMessage(fake::Command(b, *ma, "", 1, 512), ma));
}

TEST(Refusal, InternalCodes) {
  fake::Scope scope;
  ShmClientRef foreign = fake::Client(10);
  ShmClientRef own = fake::Client(20, 1, true);
  const uint32_t hf = fake::RegisterMa(foreign);
  const uint32_t ho = fake::RegisterMa(own);
  // All 15 codes from 0x546 to 0x554 are refused from a client that is not the service layer's own
  // process.
  for (uint32_t code = 0x546; code <= 0x554; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(SLERR_ILLEGAL_COMMAND,
              DispMessage(fake::Command(Block(code, 88, hf, 512), *foreign), foreign));
  }
  // From the service layer's own process 0x548 is answered as 0x509.
  std::vector<uint8_t> b = Block(0x548, 72, ho, 512);
  // The code is accepted from the own process and queued as one task rather than answered at once.
  ASSERT_EQ(0u, DispMessage(fake::Command(b, *own), own));
  ASSERT_EQ(1u, TmGetCount());
  // The queued task's block carries the public code and its caller the mark.
  TmSetHandler(kTmHandlerDb, [](BlockView& blk, TmData&) -> uint32_t {
    CallerInfo* c = TmGetCallerInfo();
    EXPECT_EQ(0x509u, blk.code());
    EXPECT_TRUE(c != nullptr && c->internalGroupList);
    return kTmComplete;
  });
  fake::RunAll();
  // Cleared so that later tests start without this handler.
  TmSetHandler(kTmHandlerDb, nullptr);
}

}  // namespace
