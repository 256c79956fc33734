// dmi-passwd: sets, changes or deletes a local account's entry in the
// account store of Windows NT authentication (platform/rpc/ntlm_accounts.h),
// which lets that account log in to the RPC servers over the network.
//
//   dmi-passwd NAME            the password twice from the terminal, or
//                              once from standard input when it is not one
//   dmi-passwd NAME --delete
//
// Root only. The password never comes from the command line and is never
// printed; the store keeps its NT hash (a password equivalent, so the store
// is root's, mode 0600) and is replaced atomically and durably. Exit status
// 0 when done, 1 when refused or failed (with a line saying why), 2 for a
// usage error.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/account.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/program_usage.h"
#include "platform/os/secret_input.h"
#include "platform/rpc/ntlm_accounts.h"
#include "platform/rpc/ntlm_crypto.h"

namespace {

constexpr char kUsage[] =
    "usage: dmi-passwd NAME [--delete]\n"
    "  Sets the password with which the local account NAME logs in to the RPC\n"
    "  servers (read twice from the terminal, or once from standard input),\n"
    "  or deletes NAME's entry. The store is the REG_SZ \"CredentialsFile\" under\n"
    "  \"SOFTWARE\\Ombrel\\Halvard\\Current Version\\Rpc\", else /etc/opt/dmi/ntlm.passwd.\n";

int Fail(const std::string& why) {
  std::fprintf(stderr, "dmi-passwd: %s\n", why.c_str());
  return 1;
}

void Wipe(std::string* s) {
  platform::rpc::ntlm::Wipe(s->data(), s->size());
  s->clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (platform::AsksForHelp(argc, argv)) return platform::ShowHelp(kUsage);
  if (platform::AsksForVersion(argc, argv)) return platform::ShowVersion("dmi-passwd");
  std::string name;
  bool remove = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--delete") == 0) {
      remove = true;
    } else if (argv[i][0] == '-') {
      return platform::UsageError("dmi-passwd", kUsage, (std::string("unknown option ") + argv[i]).c_str());
    } else if (name.empty()) {
      name = argv[i];
    } else {
      return platform::UsageError("dmi-passwd", kUsage, "one NAME only (the password is never an argument)");
    }
  }
  if (name.empty()) return platform::UsageError("dmi-passwd", kUsage, "no NAME");
  if (::geteuid() != 0) return Fail("only root may change the account store");
  if (!platform::rpc::IsStoreName(name)) return Fail("\"" + name + "\" cannot be an account name in the store");

  std::string path = platform::rpc::AccountStorePath();
  std::string folder = platform::FolderOf(path);
  if (!platform::CreateDirectories(folder, platform::kPublicDirectoryMode)) {
    return Fail(folder + ": cannot be made");
  }
  std::string why;
  if (remove) {
    uint32_t rc = platform::rpc::AccountStoreDelete(path, name, &why);
    if (rc != 0) return Fail(why);
    std::printf("dmi-passwd: %s deleted from %s\n", name.c_str(), path.c_str());
    return 0;
  }
  uint32_t uid = 0;
  if (!platform::UidOfAccountName(name, &uid)) return Fail("no local account is named \"" + name + "\"");

  std::string password, again;
  if (!platform::ReadSecretLine("New password: ", &password)) return Fail("no password read");
  if (platform::StdinIsTerminal()) {
    bool read = platform::ReadSecretLine("Retype new password: ", &again);
    bool same = read && again == password;
    Wipe(&again);
    if (!same) {
      Wipe(&password);
      return Fail(read ? "the passwords differ; nothing changed" : "no password read");
    }
  }
  if (password.empty()) return Fail("an empty password is refused");
  platform::rpc::ntlm::SecretKey hash(platform::rpc::ntlm::NtHashOfPassword(password));
  Wipe(&password);
  uint32_t rc = platform::rpc::AccountStoreSet(path, name, hash.bytes, &why);
  if (rc != 0) return Fail(why);
  std::printf("dmi-passwd: password of %s set in %s\n", name.c_str(), path.c_str());
  return 0;
}
