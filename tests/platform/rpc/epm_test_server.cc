// A server for the endpoint mapper daemon's tests, run as its own process:
//   epm_test_server serve
//     serves the test interface over ncacn_ip_tcp (a port the kernel
//     picks) and ncalrpc (endpoint "epmsrv" and its pid), registers both
//     with the local mapper and prints "registered PORT ENDPOINT"; then
//     for each line "unregister" on stdin it unregisters and prints
//     "unregistered STATUS"; it ends at the end of stdin.
//   epm_test_server unregister PORT ENDPOINT
//     unregisters the bindings such a server registered and prints
//     "status STATUS".
// Exit status 0, or 1 when it could not serve.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/rpc/epm_client.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"
#include "tests/platform/rpc/test_interface.h"

namespace {

using namespace platform::rpc;
using namespace rpctest;

TestState gState;

// What a server at `port` and `endpoint` registers: a TCP binding per
// local address, and the local one.
RpcBindingVector* Named(const std::string& port, const std::string& endpoint) {
  auto* v = new RpcBindingVector;
  std::vector<std::string> texts{"ncalrpc:[" + endpoint + "]"};
  for (const std::string& a : LocalAddresses()) texts.push_back("ncacn_ip_tcp:" + a + "[" + port + "]");
  for (const std::string& text : texts) {
    RpcBinding* b = nullptr;
    if (RpcBindingFromStringBindingA(text, &b) == kRpcOk) v->binding.push_back(b);
  }
  return v;
}

int Serve() {
  std::string endpoint = "epmsrv" + std::to_string(::getpid());
  if (RpcServerUseProtseqA(kProtseqTcp, 10, nullptr) != kRpcOk ||
      RpcServerUseProtseqEpA(kProtseqLocal, 10, endpoint, nullptr) != kRpcOk ||
      RpcServerRegisterIf(&TestInterface(), &gState) != kRpcOk || RpcServerListen(1, 10, true) != kRpcOk) {
    return 1;
  }
  RpcBindingVector* v = nullptr;
  if (RpcServerInqBindings(&v) != kRpcOk) return 1;
  std::string port;
  for (const RpcBinding* b : v->binding) {
    if (b->protseq == kProtseqTcp) port = b->endpoint;
  }
  RpcStatus rc = RpcEpRegister(TestInterface(), v, nullptr, "epm test server");
  if (rc != kRpcOk) {
    std::printf("register failed %" PRIu32 "\n", rc);
    return 1;
  }
  std::printf("registered %s %s\n", port.c_str(), endpoint.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "unregister") continue;
    std::printf("unregistered %" PRIu32 "\n", RpcEpUnregister(TestInterface(), v, nullptr));
    std::fflush(stdout);
  }
  (void)RpcBindingVectorFree(&v);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve();
  if (mode == "unregister" && argc == 4) {
    RpcBindingVector* v = Named(argv[2], argv[3]);
    std::printf("status %" PRIu32 "\n", RpcEpUnregister(TestInterface(), v, nullptr));
    (void)RpcBindingVectorFree(&v);
    return 0;
  }
  std::fprintf(stderr, "usage: epm_test_server serve | unregister PORT ENDPOINT\n");
  return 2;
}
