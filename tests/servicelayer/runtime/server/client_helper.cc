// A client in a process of its own, for the server's crash cases and for
// a member of the users' group who tries to starve the others:
//   first-chunk N    send a message of N bytes but stop after its first
//                    chunk, print "sent", wait to be killed
//   identities N     make N client identities, each sending one command;
//                    print "replies" and the N reply values, wait to be
//                    killed
//   stall N          N times send a message that declares three chunks and
//                    sends one; print "stalled", wait to be killed
// Exit code 1 when the client objects cannot be made, 2 on bad arguments.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "clients/dmi1/shm_transport.h"

namespace {

// A client's own wait in the crowd cases: short, so a refused message
// does not keep the helper long.
constexpr uint32_t kHelperWaitMs = 2000;
constexpr uint32_t kStallMessageSize = 3 * 10240;

bool say(const std::string& line) {
  const std::string l = line + "\n";
  return ::write(1, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::vector<uint8_t> command(size_t size) {
  std::vector<uint8_t> msg(size, 0x5A);
  bytes::Put32(msg.data(), shm::SHMMSG_COMMAND);
  bytes::Put32(msg.data() + shm::kHdrOffConfirmLength, 0);
  return msg;
}

[[noreturn]] void waitToBeKilled() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  uint8_t reply[shm::kShmReplySize];
  if (mode == "first-chunk") {
    ShmClientTransport t;
    if (!t.Create(pid, 1)) return 1;
    std::vector<uint8_t> msg = command(n);
    t.SetStopAfterChunksForTest(1, true);
    (void)t.Send(msg.data(), static_cast<uint32_t>(msg.size()), reply);
    if (!say("sent " + t.name())) return 1;
    waitToBeKilled();
  }
  if (mode == "identities") {
    std::vector<std::unique_ptr<ShmClientTransport>> clients;
    std::string line = "replies";
    for (uint32_t i = 1; i <= n; ++i) {
      clients.push_back(std::make_unique<ShmClientTransport>());
      ShmClientTransport& t = *clients.back();
      if (!t.Create(pid, i)) return 1;
      t.SetTimeoutsForTest({kHelperWaitMs});
      std::vector<uint8_t> msg = command(64);
      const uint32_t rc = t.Send(msg.data(), 64, reply);
      line += " " + std::to_string(rc == 0 ? bytes::Get32(reply + shm::kReplyOffValue) : 0);
    }
    if (!say(line)) return 1;
    waitToBeKilled();
  }
  if (mode == "stall") {
    ShmClientTransport t;
    if (!t.Create(pid, 1)) return 1;
    t.SetTimeoutsForTest({kHelperWaitMs});
    t.SetStopAfterChunksForTest(1);
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<uint8_t> msg = command(kStallMessageSize);
      (void)t.Send(msg.data(), kStallMessageSize, reply);
    }
    if (!say("stalled " + t.name())) return 1;
    waitToBeKilled();
  }
  return 2;
}
