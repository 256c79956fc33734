// Test helper: runs a program as another local account, as a user of the
// machine would start it.
//
//   as_account UID GID PROGRAM ARGS...
//
// The process takes group GID as its only group (primary and
// supplementary) and uid UID, then runs PROGRAM (a bare name is one of the
// build's programs beside this one) with ARGS and the environment as it
// is. Exit 126 when the switch or the start fails, 2 on bad arguments.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: as_account UID GID PROGRAM ARGS...\n");
    return 2;
  }
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  std::string program = argv[3];
  if (program.find('/') == std::string::npos) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 126;
    std::string dir(self, static_cast<size_t>(n));
    program = dir.substr(0, dir.rfind('/')) + "/" + program;
  }
  if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    std::perror("as_account: switch");
    return 126;
  }
  argv[3] = program.data();
  ::execv(program.c_str(), argv + 3);
  std::perror("as_account: exec");
  return 126;
}
