// Arbitrary NTLMSSP messages into the server's handshake. The first byte
// picks the step: even, the bytes are a NEGOTIATE; odd, a good NEGOTIATE
// was answered with a fixed CHALLENGE and the bytes are the AUTHENTICATE,
// checked against an account store that knows "alice". Never a crash or a
// read past the input; a login is accepted only with alice's proof, which
// the fuzzer cannot forge (so an accepted login is a fault).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/ntlm_message.h"
#include "platform/rpc/ntlm_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rpc::ntlm;
  if (size == 0) return 0;
  std::span<const uint8_t> msg(data + 1, size - 1);
  NtlmServerHandshake server("fuzzhost");
  std::vector<uint8_t> challenge;
  if (data[0] % 2 == 0) {
    (void)server.Challenge(msg, &challenge);
    Challenge parsed;
    (void)ParseChallenge(msg, &parsed);  // the client's reader too
    return 0;
  }
  const std::array<uint8_t, kChallengeSize> fixed = {1, 2, 3, 4, 5, 6, 7, 8};
  if (server.Challenge(BuildNegotiate(kOfferedFlags), &challenge, &fixed, 1) != LoginResult::kOk) __builtin_trap();
  Authenticate parsed;
  (void)ParseAuthenticate(msg, &parsed);
  std::string user;
  std::unique_ptr<NtlmSecurity> security;
  LoginResult rc = server.Finish(
      msg,
      [](const std::string& name, Key* hash) {
        if (name != "alice") return LoginResult::kUnknownAccount;
        *hash = NtHashOfPassword("a password the fuzzer does not know");
        return LoginResult::kOk;
      },
      &user, &security);
  if (rc == LoginResult::kOk) __builtin_trap();
  return 0;
}
