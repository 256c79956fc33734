// The other process of the named-object tests. Commands:
//   hold-mutex NAME        take the mutex, print "held", wait to be killed
//   race NAME GO           wait for event GO, create-or-open semaphore NAME
//                          (initial 5, maximum 5), take what it has, print
//                          how many units it took
//   release NAME N         release semaphore NAME by N, print the last error
//   set-event NAME         set manual-reset event NAME
//   create-sem NAME        create semaphore NAME, print "made", wait to be killed
//   pause                  print "up", wait to be killed
// Exit code 0 on success, 1 on a failed call, 2 on bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ipc/named_sync.h"

using namespace platform;

namespace {

[[noreturn]] void waitForKill() {
  for (;;) ::pause();
}

void say(const std::string& line) {
  std::string s = line + "\n";
  if (::write(1, s.data(), s.size()) < 0) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  IpcOpenOptions opt;
  if (cmd == "hold-mutex" && argc == 3) {
    NamedMutex m;
    if (!NamedMutex::Open(argv[2], false, IpcDisposition::kCreateOrOpen, opt, &m)) return 1;
    if (m.Wait(kInfinite) != kWaitObject0) return 1;
    say("held");
    waitForKill();
  }
  if (cmd == "race" && argc == 4) {
    NamedEvent go;
    if (!NamedEvent::Open(argv[3], true, false, IpcDisposition::kOpenExisting, opt, &go)) return 1;
    if (go.Wait(kInfinite) != kWaitObject0) return 1;
    NamedSemaphore s;
    if (!NamedSemaphore::Open(argv[2], 5, 5, IpcDisposition::kCreateOrOpen, opt, &s)) return 1;
    int taken = 0;
    while (s.TryWait() == kWaitObject0) ++taken;
    say(std::to_string(taken));
    // Stay until the other racer has opened the object too.
    waitForKill();
  }
  if (cmd == "release" && argc == 4) {
    NamedSemaphore s;
    if (!NamedSemaphore::Open(argv[2], 0, 1, IpcDisposition::kOpenExisting, opt, &s)) return 1;
    bool ok = s.Release(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    say(std::to_string(ok ? 0u : LastError()));
    return ok ? 0 : 1;
  }
  if (cmd == "set-event" && argc == 3) {
    NamedEvent e;
    if (!NamedEvent::Open(argv[2], true, false, IpcDisposition::kOpenExisting, opt, &e)) return 1;
    e.Set();
    return 0;
  }
  if (cmd == "create-sem" && argc == 3) {
    NamedSemaphore s;
    if (!NamedSemaphore::Open(argv[2], 0, 1, IpcDisposition::kCreateNew, opt, &s)) return 1;
    say("made");
    waitForKill();
  }
  if (cmd == "pause") {
    say("up");
    waitForKill();
  }
  return 2;
}
