// String bindings: composing, parsing and the checks of a binding made
// from one.
#include <gtest/gtest.h>

#include "platform/rpc/rpc.h"

namespace {

using namespace platform::rpc;

TEST(StringBinding, ComposeAndParseAgree) {
  struct Case {
    const char* obj;
    const char* protseq;
    const char* netaddr;
    const char* endpoint;
    const char* options;
    const char* text;
  };
  // Each text must compose from its parts, parse back to the same parts and come back unchanged
  // through a binding handle. An object UUID goes before "@", and the endpoint and options share
  // the brackets, split by a comma.
  const Case cases[] = {
      {"", "ncacn_ip_tcp", "host", "1025", "", "ncacn_ip_tcp:host[1025]"},
      {"", "ncalrpc", "", "", "", "ncalrpc:"},
      {"", "ncalrpc", "", "LRPC-1", "", "ncalrpc:[LRPC-1]"},
      {"12345678-1234-1234-1234-123456789abc", "ncacn_ip_tcp", "10.0.0.1", "", "", "12345678-1234-1234-1234-123456789abc@ncacn_ip_tcp:10.0.0.1"},
      {"", "ncacn_ip_tcp", "::1", "135", "opt=1", "ncacn_ip_tcp:::1[135,opt=1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    ASSERT_EQ(kRpcOk, RpcStringBindingComposeA(c.obj, c.protseq, c.netaddr, c.endpoint, c.options, &text));
    EXPECT_EQ(c.text, text);
    std::string obj, protseq, netaddr, endpoint, options;
    // The netaddr "::1" holds colons itself, so the protocol sequence must end at the first colon
    // only.
    ASSERT_EQ(kRpcOk, RpcStringBindingParseA(text, &obj, &protseq, &netaddr, &endpoint, &options));
    EXPECT_EQ(c.obj, obj);
    EXPECT_EQ(c.protseq, protseq);
    EXPECT_EQ(c.netaddr, netaddr);
    EXPECT_EQ(c.endpoint, endpoint);
    EXPECT_EQ(c.options, options);
    RpcBinding* b = nullptr;
    ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA(text, &b));
    std::string back;
    EXPECT_EQ(kRpcOk, RpcBindingToStringBindingA(b, &back));
    EXPECT_EQ(text, back);
    EXPECT_EQ(kRpcOk, RpcBindingFree(&b));
    // RpcBindingFree also clears the caller's pointer.
    EXPECT_EQ(nullptr, b);
  }
}

TEST(StringBinding, BadTextsAreRefused) {
  struct Case {
    const char* text;
    RpcStatus want;
  };
  // "ncacn_np" is a well-formed sequence that is not supported, while a space makes the sequence
  // itself invalid. A TCP endpoint must be a port number within range, and an ncalrpc endpoint may
  // not hold a relative path.
  const Case cases[] = {
      {"no colon", kRpcInvalidStringBinding},
      {"ncacn_ip_tcp:host[1025", kRpcInvalidStringBinding},
      {"ncacn_ip_tcp:host]1025[", kRpcInvalidStringBinding},
      {"ncacn_np:host[pipe]", kRpcProtseqNotSupported},
      {"nca cn:host", kRpcInvalidRpcProtseq},
      {"not-a-uuid@ncalrpc:", kRpcInvalidStringUuid},
      {"ncacn_ip_tcp:host[http]", kRpcInvalidEndpointFormat},
      {"ncacn_ip_tcp:host[123456]", kRpcInvalidEndpointFormat},
      {"ncalrpc:[../../tmp/x]", kRpcInvalidEndpointFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RpcBinding* b = nullptr;
    EXPECT_EQ(c.want, RpcBindingFromStringBindingA(c.text, &b));
    // A refused text leaves the output null, so there is nothing to free.
    EXPECT_EQ(nullptr, b);
  }
  std::string ep;
  // Null outputs are skipped, and an endpoint written as "endpoint=abc" yields just "abc".
  ASSERT_EQ(kRpcOk, RpcStringBindingParseA("ncalrpc:[endpoint=abc]", nullptr, nullptr, nullptr, &ep, nullptr));
  EXPECT_EQ("abc", ep);
}

TEST(ComTimeout, LevelsAndDefaults) {
  RpcBinding* b = nullptr;
  ASSERT_EQ(kRpcOk, RpcBindingFromStringBindingA("ncalrpc:[x]", &b));
  // Seeded with a value that is not the default, so the check proves Inq wrote the level.
  uint32_t level = 99;
  EXPECT_EQ(kRpcOk, RpcMgmtInqComTimeout(b, &level));
  EXPECT_EQ(kComTimeoutDefault, level);
  // Each accepted level, the named minimum and infinite ones included, reads back unchanged.
  for (uint32_t l : {kComTimeoutMin, 9u, kComTimeoutInfinite}) {
    EXPECT_EQ(kRpcOk, RpcMgmtSetComTimeout(b, l));
    EXPECT_EQ(kRpcOk, RpcMgmtInqComTimeout(b, &level));
    EXPECT_EQ(l, level);
  }
  EXPECT_EQ(kRpcInvalidTimeout, RpcMgmtSetComTimeout(b, 11));
  (void)RpcBindingFree(&b);
  // Outside a remote call there is nothing to allocate for, so the result is null; when a status
  // pointer is given, it receives kRpcNoCallActive.
  EXPECT_EQ(nullptr, RpcSmAllocate(16, nullptr));
  RpcStatus st = kRpcOk;
  EXPECT_EQ(nullptr, RpcSmAllocate(16, &st));
  EXPECT_EQ(kRpcNoCallActive, st);
}

}  // namespace
