// The command entry wired into the real shared-memory server with its task
// thread: a client in this process registers as a management application
// and sends a command; the confirms come back through its own mapping.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "clients/dmi1/shm_transport.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/dispatch/dispatch_start.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/servicelayer/runtime/server/test_server.h"

namespace {

constexpr uint32_t kTestChunkMs = 2000;
constexpr uint32_t kTestClientWaitMs = 5000;

// Builds a 52-byte header, then the NUL-terminated sender name, then an 80-byte block. The
// header's word at kHdrOff40 holds the name length.
std::vector<uint8_t> commandMessage(uint32_t code, uint32_t handle, uint32_t tag,
                                    uint32_t responseFn) {
  const std::string name = "wiring";
  // The +1 counts the terminating NUL, which memcpy copies with the name.
  const uint32_t nameLength = static_cast<uint32_t>(name.size() + 1);
  const uint32_t blockLength = 80;
  std::vector<uint8_t> m(52 + nameLength + blockLength);
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_COMMAND);
  bytes::Put32(m.data() + shm::kHdrOffConfirmLength, 512);
  bytes::Put32(m.data() + shm::kHdrOffTag, tag);
  bytes::Put32(m.data() + shm::kHdrOff40, nameLength);
  std::memcpy(m.data() + 52, name.c_str(), nameLength);
  uint8_t* b = m.data() + 52 + nameLength;
  bytes::Put32(b + 0, shm::kLevelCheck);
  bytes::Put32(b + 4, code);
  bytes::Put32(b + 8, blockLength);
  bytes::Put32(b + 12, handle);
  // A 512-byte confirm area, the same size as the header's confirm length.
  bytes::Put32(b + 28, 512);
  bytes::Put32(b + 32, 0x4444);  // the client's confirm-buffer token
  // The response function at +64 is echoed back in the confirm header. 0 means no function.
  bytes::Put32(b + 64, responseFn);
  return m;
}

TEST(Wiring, RegistrationAndACommandThroughTheServer) {
  ShmSetTimeoutsForTest({kTestChunkMs, kTestChunkMs, 100});
  ::mkdir("dmi", 0755);
  ::mkdir("dmi/bin", 0755);
  ShmConfig cfg;
  cfg.instance = {1, 5, static_cast<uint32_t>(getpid())};
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
  cfg.dmiPath = std::string(cwd) + "/dmi";
  // The hooks must be installed in cfg before the server starts so that its commands reach the
  // dispatcher.
  DispInstall(&cfg.hooks);
  TestServer server;
  ASSERT_TRUE(server.Start(cfg));
  // Confirms are produced by queued tasks, so without the task thread Receive would time out.
  ASSERT_TRUE(DispStartTaskThread());

  ShmClientTransport client;
  ASSERT_TRUE(client.Create(static_cast<uint32_t>(getpid()), 1));
  client.SetTimeoutsForTest({kTestClientWaitMs});
  uint8_t reply[shm::kShmReplySize];
  std::vector<uint8_t> reg = commandMessage(0x100, 0, 21, 0x31);
  ASSERT_EQ(0u, client.Send(reg.data(), static_cast<uint32_t>(reg.size()), reply));
  // The reply only reports acceptance; the registration result comes in the separate confirm
  // message.
  EXPECT_EQ(0u, bytes::Get32(reply + shm::kReplyOffValue));
  std::vector<uint8_t> confirm;
  ASSERT_EQ(ShmClientTransport::Received::kMessage, client.Receive(&confirm, kTestClientWaitMs));
  ASSERT_GE(confirm.size(), 52u + 80u + 512u);
  EXPECT_EQ(shm::SHMMSG_CONFIRM, bytes::Get32(confirm.data()));
  // The confirm echoes the tag at +36 and the response function at +40 of its header.
  EXPECT_EQ(21u, bytes::Get32(confirm.data() + 36));
  EXPECT_EQ(0x31u, bytes::Get32(confirm.data() + 40));
  // The new handle is written at +12 of the returned block and repeated at +8 of the confirm area
  // after the 80-byte block.
  const uint32_t handle = bytes::Get32(confirm.data() + 52 + 12);
  EXPECT_NE(0u, handle);
  EXPECT_EQ(0x4444u, bytes::Get32(confirm.data() + 52 + 32));  // untouched
  EXPECT_EQ(1u, bytes::Get32(confirm.data() + 52 + 40));
  EXPECT_EQ(handle, bytes::Get32(confirm.data() + 52 + 80 + 8));

  // A list command without a handler 0 installed ends with 514.
  std::vector<uint8_t> list = commandMessage(0x200, handle, 22, 0);
  ASSERT_EQ(0u, client.Send(list.data(), static_cast<uint32_t>(list.size()), reply));
  ASSERT_EQ(ShmClientTransport::Received::kMessage, client.Receive(&confirm, kTestClientWaitMs));
  EXPECT_EQ(22u, bytes::Get32(confirm.data() + 36));
  EXPECT_EQ(SLERR_ILLEGAL_COMMAND, bytes::Get32(confirm.data() + 52 + 44));

  // A refused command is answered in the reply alone.
  std::vector<uint8_t> bad = commandMessage(0x200, handle + 1, 23, 0);
  ASSERT_EQ(0u, client.Send(bad.data(), static_cast<uint32_t>(bad.size()), reply));
  EXPECT_EQ(SLERR_ILLEGAL_HANDLE, bytes::Get32(reply + shm::kReplyOffValue));

  // The task thread stops before the server, and DispReset then clears the registrations for later
  // tests.
  EXPECT_TRUE(DispStopTaskThread());
  server.Stop();
  DispReset();
}

}  // namespace
