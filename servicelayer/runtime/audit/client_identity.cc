/*
 * Finds the account name and SID recorded in an audit entry for a client pid. It starts from the
 * uid the shared-memory server holds for that client and stores what it finds back on the client
 * record, so later calls skip NSS. When NSS has no name for the uid, the pid in hex stands in as
 * the account and no SID is kept. The returned text and SID are malloc'ed for the caller.
 */
#include "servicelayer/runtime/audit/client_identity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/account.h"
#include "servicelayer/runtime/server/shm_server.h"

namespace {

char* identCopy(const std::string& text) {
  // Copies the terminator too; returns null when allocation fails.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

bool IdentAccountOfUid(uint32_t uid, std::string* account, std::vector<uint8_t>* sid) {
  std::string name;
  // On failure neither output is touched, and the caller chooses the fallback.
  if (!platform::AccountNameOfUid(uid, &name)) return false;
  *account = platform::DomainName() + "\\" + name;
  *sid = platform::SidToBytes(platform::SidOfUser(uid));
  return true;
}

uint32_t IdentGetClientCredentials(uint32_t pid, char** account, bool wantSid,
                                   DmiOctetString** sid) {
  *account = nullptr;
  if (sid != nullptr) *sid = nullptr;
  uint32_t uid = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  // No listed client with this pid: both outputs are already null.
  if (!ShmClientIdentity(pid, &uid, &text, &bytes)) return 0;
  // Empty text means the record was not yet resolved. The result, fallback included, is stored so
  // the next call uses it directly. For example, pid 4660 whose uid NSS cannot name is stored as
  // "0x1234".
  if (text.empty()) {
    if (!IdentAccountOfUid(uid, &text, &bytes)) {
      char fallback[16];
      std::snprintf(fallback, sizeof fallback, "0x%x", pid);
      text = fallback;
      bytes.clear();
    }
    (void)ShmClientSetIdentity(pid, text, bytes);
  }
  *account = identCopy(text);
  if (*account == nullptr) return 0;
  // A SID is built only when asked for, given an output pointer and known. The fallback has no
  // bytes, so it returns 1 with *sid null.
  if (wantSid && sid != nullptr && !bytes.empty()) {
    auto* out = static_cast<DmiOctetString*>(std::malloc(sizeof(DmiOctetString)));
    char* body = static_cast<char*>(std::malloc(bytes.size()));
    // On any allocation failure the account is freed as well, so the caller sees 0 with both
    // outputs null.
    if (out == nullptr || body == nullptr) {
      std::free(out);
      std::free(body);
      std::free(*account);
      *account = nullptr;
      return 0;
    }
    std::memcpy(body, bytes.data(), bytes.size());
    out->size = static_cast<uint32_t>(bytes.size());
    out->body = body;
    *sid = out;
  }
  return 1;
}

uint32_t IdentGetCommandPid(const CallerInfo& caller) {
  // The service layer's own commands report pid 0, as does a client whose record is gone.
  if (caller.ownProcess) return 0;
  return caller.client.expired() ? 0 : caller.pid;
}

void IdentFreeSid(DmiOctetString* sid) {
  if (sid == nullptr) return;
  std::free(sid->body);
  std::free(sid);
}
