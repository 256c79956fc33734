// A client in a process of its own, for the server's crash cases:
//   first-chunk N    send a message of N bytes but stop after its first
//                    chunk, print "sent", wait to be killed
// Exit code 1 when the client objects cannot be made, 2 on bad arguments.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "clients/dmi1/shm_transport.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "first-chunk") return 2;
  ShmClientTransport t;
  if (!t.Create(static_cast<uint32_t>(::getpid()), 1)) return 1;
  std::vector<uint8_t> msg(std::strtoul(argv[2], nullptr, 10), 0x5A);
  bytes::Put32(msg.data(), shm::SHMMSG_COMMAND);
  bytes::Put32(msg.data() + shm::kHdrOffConfirmLength, 0);
  t.SetStopAfterChunksForTest(1, true);
  uint8_t reply[shm::kShmReplySize];
  (void)t.Send(msg.data(), static_cast<uint32_t>(msg.size()), reply);
  std::string line = "sent " + t.name() + "\n";
  if (::write(1, line.data(), line.size()) < 0) return 1;
  for (;;) ::pause();
}
