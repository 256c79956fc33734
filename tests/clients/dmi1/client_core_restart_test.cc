// The client core across a restart of the service layer: the end of the
// old one fails the calls sent to it with 529, and never a call sent to the
// new one, however late the receiver comes to that end.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "clients/dmi1/client_core.h"
#include "dmi/shm_protocol.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_sync.h"
#include "tests/platform/ipc/child_process.h"

namespace {

constexpr auto kSettle = std::chrono::seconds(10);
// How long a call sent to the new service layer is watched for a 529 it
// must not get.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr uint32_t kStopWaitMs = 10000;
constexpr uint32_t kBlock = 64;

std::string scratchDmi() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return {};
  const std::string dmi = std::string(cwd) + "/dmi";
  ::mkdir(dmi.c_str(), 0755);
  return dmi;
}

void startServer(ChildProcess& server, const std::string& dmi) {
  ASSERT_TRUE(server.Start("dmi1_server_helper", {dmi}));
  ASSERT_EQ("ready", server.ReadLine());
}

// What the receiver hands the test: the confirms by tag, and, while `hold`
// is set, the receiver kept inside the sink.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holding = false;
  std::map<uint32_t, uint32_t> confirms;  // tag -> status

  void Take(std::vector<uint8_t>&& m) {
    std::unique_lock<std::mutex> l(mu);
    const uint32_t kind = bytes::Get32(m.data() + shm::kHdrOffKind);
    if (kind == shm::SHMMSG_CONFIRM && m.size() >= shm::kMsgOffBlock + kBlock) {
      confirms[bytes::Get32(m.data() + shm::kHdrOffTag)] =
          bytes::Get32(m.data() + shm::kMsgOffBlock + shm::kBlkOffStatus);
    }
    holding = hold;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    holding = false;
  }
};

// A command the helper takes with 0 and never confirms: it stays pending.
struct Call {
  std::vector<uint8_t> block = std::vector<uint8_t>(kBlock, 0);
  std::shared_ptr<dmi1client::PendingCommand> rec = std::make_shared<dmi1client::PendingCommand>();
  uint32_t tag = 0;

  uint32_t Send(dmi1client::ClientCore& core) {
    bytes::Put32(block.data() + shm::kBlkOffLevel, shm::kLevelCheck);
    bytes::Put32(block.data() + shm::kBlkOffCode, 0x300);
    bytes::Put32(block.data() + shm::kBlkOffLength, kBlock);
    rec->block = block.data();
    rec->code = 0x300;
    tag = core.AddCommand(rec);
    uint32_t value = 0;
    const uint32_t rc = core.SendCommand(block.data(), kBlock, tag, &value);
    return rc != 0 ? rc : value;
  }
};

// Puts a message into the client's own area, as the service layer does: the
// receiver takes it and hands it to the sink.
void deliverToClient(const std::string& client) {
  platform::IpcOpenOptions own;
  platform::NamedMapping area;
  platform::NamedSemaphore hasMsg;
  ASSERT_TRUE(platform::NamedMapping::Open(client + shm::kShmSufMapping, shm::kShmAreaSize,
                                           platform::IpcDisposition::kOpenExisting, own, &area));
  ASSERT_TRUE(platform::NamedSemaphore::Open(
      client + shm::kShmSufHasMsg, 0, shm::kShmClientHasMsgMax,
      platform::IpcDisposition::kOpenExisting, own, &hasMsg));
  std::vector<uint8_t> m(shm::kIndConfirmOffBlock + kBlock, 0);
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_EVENT);
  bytes::Put32(m.data() + shm::kHdrOffLength, static_cast<uint32_t>(m.size()));
  std::memcpy(area.data(), m.data(), m.size());
  ASSERT_TRUE(hasMsg.Release());
}

// The receiver is kept busy while the service layer is killed and started
// again and a call goes to the new one: once free, it fails the call left
// with the old one and not the new one's, which is still pending, nor a
// call made after.
TEST(ClientCoreRestartTest, TheOldEndFailsOnlyWhatWentToTheOldServiceLayer) {
  const std::string dmi = scratchDmi();
  ASSERT_FALSE(dmi.empty());
  ChildProcess first;
  ASSERT_NO_FATAL_FAILURE(startServer(first, dmi));

  auto seen = std::make_shared<Seen>();
  auto* core = new dmi1client::ClientCore;  // left alive should its receiver not stop
  ASSERT_TRUE(core->Start(dmi, [seen](std::vector<uint8_t>&& m) { seen->Take(std::move(m)); }));
  Call old;
  ASSERT_EQ(0u, old.Send(*core));

  {
    std::lock_guard<std::mutex> l(seen->mu);
    seen->hold = true;
  }
  ASSERT_NO_FATAL_FAILURE(deliverToClient(core->transport().name()));
  {
    std::unique_lock<std::mutex> l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, kSettle, [&] { return seen->holding; }));
  }
  first.Kill();
  ChildProcess second;
  ASSERT_NO_FATAL_FAILURE(startServer(second, dmi));
  Call sentToNew;
  ASSERT_EQ(0u, sentToNew.Send(*core));
  {
    std::lock_guard<std::mutex> l(seen->mu);
    seen->hold = false;
  }
  seen->cv.notify_all();

  {
    std::unique_lock<std::mutex> l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, kSettle, [&] { return seen->confirms.count(old.tag) != 0; }))
        << "the call left with the old service layer is never failed";
    EXPECT_EQ(shm::kStatusServiceGone, seen->confirms[old.tag]);
  }
  Call after;
  EXPECT_EQ(0u, after.Send(*core));
  {
    std::unique_lock<std::mutex> l(seen->mu);
    EXPECT_FALSE(seen->cv.wait_for(l, kQuiet, [&] {
      return seen->confirms.count(sentToNew.tag) != 0 || seen->confirms.count(after.tag) != 0;
    })) << "a call sent to the new service layer was failed for the old one's end";
  }
  EXPECT_EQ(1u, core->serviceEnds());
  second.Kill();
  {
    std::unique_lock<std::mutex> l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, kSettle, [&] {
      return seen->confirms.count(sentToNew.tag) != 0 && seen->confirms.count(after.tag) != 0;
    }));
    EXPECT_EQ(shm::kStatusServiceGone, seen->confirms[sentToNew.tag]);
  }
  if (core->Stop(kStopWaitMs)) delete core;
}

}  // namespace
