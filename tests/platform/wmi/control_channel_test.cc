// The control channel: requests reach the handler and replies come back;
// malformed, oversized, cut-short and foreign requests never reach it; the
// channel's folder must be private.
#include "platform/wmi/control_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "platform/com/hresult.h"
#include "platform/os/local_endpoint.h"
#include "platform/os/win32_error.h"
#include "platform/wmi/wbem_status.h"
#include "tests/platform/os/other_account.h"

namespace platform::wmi {
namespace {

constexpr char kEndpoint[] = "wmi-control-test";

class RecordingHandler : public ControlHandler {
 public:
  void Handle(const ControlRequest& request, ControlReply* reply) override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    reply->hresult = S_OK;
    reply->message = "did " + std::string(ControlOpName(request.op));
    reply->output = request.className + "|" + request.nameSpace;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }
  ControlRequest last() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.back();
  }

 private:
  std::mutex mu_;
  std::vector<ControlRequest> requests_;
};

std::string ScratchRuntimeFolder(const char* leaf) {
  std::string dir = std::filesystem::current_path().string() + "/" + leaf;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DMI_RUNTIME_DIR", ScratchRuntimeFolder("run").c_str(), 1);
    ASSERT_EQ(kErrorSuccess, channel_.Start(kEndpoint, &handler_));
  }

  // Sends raw bytes as a request and returns the decoded reply; false when
  // the channel closed without one.
  bool SendRaw(const std::vector<uint8_t>& bytes, ControlReply* reply) {
    UniqueFile conn;
    if (ConnectEndpoint(kEndpoint, &conn) != kErrorSuccess) return false;
    if (!bytes.empty() && SendExact(conn.get(), bytes.data(), bytes.size(), 10000) != kErrorSuccess) {
      return false;
    }
    ::shutdown(conn.get(), SHUT_WR);
    std::vector<uint8_t> frame(kControlHeaderSize);
    if (RecvExact(conn.get(), frame.data(), frame.size(), 10000) != kErrorSuccess) return false;
    uint16_t op;
    uint32_t size;
    if (!DecodeHeader(frame.data(), false, &op, &size)) return false;
    frame.resize(kControlHeaderSize + size);
    if (RecvExact(conn.get(), frame.data() + kControlHeaderSize, size, 10000) != kErrorSuccess) return false;
    std::string error;
    return DecodeReply(frame.data(), frame.size(), reply, &error);
  }

  static ControlRequest ListRequest(const char* cls) {
    ControlRequest r;
    r.op = ControlOp::kList;
    r.nameSpace = "root\\cimv2";
    r.className = cls;
    return r;
  }

  RecordingHandler handler_;
  ControlChannel channel_;
};

TEST_F(ControlChannelTest, ARequestIsHandledAndAnswered) {
  ControlRequest r;
  r.op = ControlOp::kCreateInstance;
  r.nameSpace = "root\\cimv2";
  r.className = "Disk";
  r.pairs = {{"Name", "\"C:\""}};
  ControlReply reply;
  ASSERT_EQ(kErrorSuccess, SendControlRequest(kEndpoint, r, &reply));
  EXPECT_EQ(S_OK, reply.hresult);
  EXPECT_EQ("did create", reply.message);
  EXPECT_EQ("Disk|root\\cimv2", reply.output);
  ASSERT_EQ(1u, handler_.count());
  EXPECT_EQ(r.pairs, handler_.last().pairs);

  // One request per connection, many connections in turn.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(kErrorSuccess, SendControlRequest(kEndpoint, ListRequest("A"), &reply));
  EXPECT_EQ(21u, handler_.count());
}

TEST_F(ControlChannelTest, BadRequestsNeverReachTheHandler) {
  std::vector<uint8_t> good = EncodeRequest(ListRequest("A"));
  std::vector<uint8_t> badMagic = good;
  badMagic[0] = 'X';
  std::vector<uint8_t> oversized(good.begin(), good.begin() + kControlHeaderSize);
  bytes::Put32(oversized.data() + 8, kMaxRequestPayload + 1);
  ControlRequest badClass = ListRequest("A");
  badClass.className = "A;B";
  std::vector<uint8_t> trailing = good;
  trailing.push_back('!');
  bytes::Put32(trailing.data() + 8, static_cast<uint32_t>(trailing.size() - kControlHeaderSize));
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"bad magic", badMagic},
      {"oversized, only the header sent", oversized},
      {"a class that is no name", EncodeRequest(badClass)},
      {"bytes after the request", trailing},
  };
  for (const auto& c : cases) {
    ControlReply reply;
    ASSERT_TRUE(SendRaw(c.bytes, &reply)) << c.what;
    EXPECT_EQ(WBEM_E_INVALID_PARAMETER, reply.hresult) << c.what;
    EXPECT_FALSE(reply.message.empty()) << c.what;
  }
  // Cut short: the peer stops before the announced payload; no answer.
  std::vector<uint8_t> cut(good.begin(), good.end() - 3);
  ControlReply reply;
  EXPECT_FALSE(SendRaw(cut, &reply));
  EXPECT_FALSE(SendRaw({}, &reply));
  EXPECT_EQ(0u, handler_.count());
  // The channel still serves.
  ASSERT_EQ(kErrorSuccess, SendControlRequest(kEndpoint, ListRequest("A"), &reply));
  EXPECT_EQ(1u, handler_.count());
}

TEST_F(ControlChannelTest, TheEndpointIsTakenOnce) {
  ControlChannel second;
  EXPECT_EQ(kErrorAlreadyExists, second.Start(kEndpoint, &handler_));
  channel_.Stop();
  ControlReply reply;
  EXPECT_EQ(kErrorFileNotFound, SendControlRequest(kEndpoint, ListRequest("A"), &reply));
  EXPECT_EQ(kErrorSuccess, second.Start(kEndpoint, &handler_));
  EXPECT_EQ(kErrorSuccess, SendControlRequest(kEndpoint, ListRequest("A"), &reply));
}

TEST_F(ControlChannelTest, AnotherAccountIsRefused) {
  std::string socketPath;
  ASSERT_EQ(kErrorSuccess, EndpointPath(kEndpoint, &socketPath));
  const std::vector<uint8_t> request = EncodeRequest(ListRequest("A"));

  // The private folder keeps another account away from the socket itself.
  {
    OtherAccount other;
    OtherAccount::Result r = other.Start([] { return true; }, [&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
      bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0;
      ::close(fd);
      return refused;
    });
    if (r == OtherAccount::kCannotSwitch) GTEST_SKIP() << "cannot switch to uid 65534 here";
    EXPECT_EQ(OtherAccount::kDone, r);
  }

  // And the peer check refuses a connection of another account that got
  // through anyway (here over a socket in a folder open to everyone).
  std::string open = ScratchRuntimeFolder("open");
  std::filesystem::permissions(open, std::filesystem::perms::all);
  std::string path = open + "/s";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0777));
  ASSERT_EQ(0, ::listen(listener, 4));
  // The channel serves the connection while the child waits for its answer.
  std::thread server([&] {
    UniqueFile conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) ControlChannel::ServeConnection(conn.get(), &handler_);
  });
  OtherAccount other;
  OtherAccount::Result r = other.Start([] { return true; }, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    // The channel answers without reading, and may have closed before the
    // request is out: the answer is read either way.
    (void)SendExact(fd, request.data(), request.size(), 10000);
    uint8_t reply[kControlHeaderSize + 4];
    if (RecvExact(fd, reply, sizeof(reply), 10000) != kErrorSuccess) return false;
    return static_cast<HRESULT>(bytes::Get32(reply + kControlHeaderSize)) == WBEM_E_ACCESS_DENIED;
  });
  if (r != OtherAccount::kDone) ::shutdown(listener, SHUT_RDWR);  // wakes the accept
  server.join();
  ASSERT_EQ(OtherAccount::kDone, r);
  EXPECT_EQ(0u, handler_.count());
  ::close(listener);
}

TEST(ControlChannelFolder, AFolderOthersCouldTouchIsRefused) {
  RecordingHandler handler;
  std::string base = std::filesystem::current_path().string();
  std::string open = ScratchRuntimeFolder("folder-open");
  std::filesystem::permissions(open, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  std::string target = ScratchRuntimeFolder("folder-target");
  std::string link = base + "/folder-link";
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(target, link);
  std::string foreign = ScratchRuntimeFolder("folder-foreign");
  ASSERT_EQ(0, ::chown(foreign.c_str(), OtherAccount::kId, OtherAccount::kId));
  for (const std::string& dir : {open, link, foreign}) {
    setenv("DMI_RUNTIME_DIR", dir.c_str(), 1);
    ControlChannel channel;
    EXPECT_EQ(kErrorAccessDenied, channel.Start(kEndpoint, &handler)) << dir;
  }
  unsetenv("DMI_RUNTIME_DIR");
}

}  // namespace
}  // namespace platform::wmi
