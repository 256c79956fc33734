// dmi2 forward: the indication forwarder of the local API (ordinals 500
// to 503 of "Lunmark.dll", bound by ordinal as the remote server binds
// them) run in the tool, with senders that print each send.
#ifndef TOOLS_DMI2_DMI2_FORWARD_H_
#define TOOLS_DMI2_DMI2_FORWARD_H_

#include <cstdint>
#include <string>
#include <vector>

// Starts the forwarder, gives it the printing senders under each of
// `rpcNames` (transport "DCE"), prints "forwarding" and waits for SIGINT
// or SIGTERM; then 503 for each name and 501. Every send prints one line
// and returns `result`. The exit status: 0, 1 when 502 failed, 3 when the
// library cannot be bound or 500 failed.
int Dmi2Forward(const std::vector<std::string>& rpcNames, uint32_t result);

#endif  // TOOLS_DMI2_DMI2_FORWARD_H_
