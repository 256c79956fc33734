// The control channel: requests reach the handler and replies come back;
// malformed, oversized, cut-short and foreign requests never reach it; a
// failed accept does not end it; the channel's folder must be private.
#include "platform/wmi/control_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "platform/com/hresult.h"
#include "platform/os/eventlog.h"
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
      bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EACCES;
      ::close(fd);
      return refused;
    });
    if (r == OtherAccount::kCannotSwitch) GTEST_SKIP() << "cannot switch to uid 65534 here";
    EXPECT_EQ(OtherAccount::kDone, r);
  }

  // And the channel drops a connection of another account that got through
  // anyway (here through a second name of the socket, in a folder open to
  // everyone, with the socket opened to all): no answer, nothing handled.
  std::string open = ScratchRuntimeFolder("open");
  std::filesystem::permissions(open, std::filesystem::perms::all);
  std::string path = open + "/s";
  ASSERT_EQ(0, ::link(socketPath.c_str(), path.c_str()));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0777));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  OtherAccount other;
  OtherAccount::Result r = other.Start([] { return true; }, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    // The channel may have closed before the request is out.
    (void)SendExact(fd, request.data(), request.size(), 10000);
    uint8_t reply[kControlHeaderSize];
    bool unanswered = RecvExact(fd, reply, sizeof(reply), 10000) == kErrorBrokenPipe;
    ::close(fd);
    return unanswered;
  });
  ASSERT_EQ(OtherAccount::kDone, r);
  EXPECT_EQ(0u, handler_.count());
  ControlReply reply;
  EXPECT_EQ(kErrorSuccess, SendControlRequest(kEndpoint, ListRequest("A"), &reply));
  EXPECT_EQ(1u, handler_.count());
}

// The descriptor of this process that holds the listening socket bound at
// `path` (-1 when none does).
int ListeningDescriptor(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, node, bound;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> node >> bound && bound == path) inode = node;
  }
  if (inode.empty()) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string() == "socket:[" + inode + "]") return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// A failed accept does not end the channel: it is logged, and the channel
// tries again until an accept works. The failure here: for a while the
// listener's descriptor number holds something that is no socket, while a
// client waits on the socket itself.
TEST_F(ControlChannelTest, AFailedAcceptIsLoggedAndTheChannelGoesOn) {
  constexpr auto kFailureTimeout = std::chrono::seconds(10);
  constexpr uint32_t kReplyTimeoutMs = 10000;
  std::string socketPath;
  ASSERT_EQ(kErrorSuccess, EndpointPath(kEndpoint, &socketPath));
  int listening = ListeningDescriptor(socketPath);
  ASSERT_GE(listening, 0);
  UniqueFile socketItself(::fcntl(listening, F_DUPFD_CLOEXEC, 0));
  UniqueFile noSocket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(socketItself.valid() && noSocket.valid());
  // The log may hold the records of an earlier run in this scratch folder.
  const size_t logged = EventLogRead("Application").size();
  ASSERT_EQ(listening, ::dup3(noSocket.get(), listening, O_CLOEXEC));

  UniqueFile client;
  uint32_t connected = ConnectEndpoint(kEndpoint, &client);
  auto deadline = std::chrono::steady_clock::now() + kFailureTimeout;
  while (channel_.AcceptFailures() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint64_t failures = channel_.AcceptFailures();
  ASSERT_EQ(listening, ::dup3(socketItself.get(), listening, O_CLOEXEC));
  ASSERT_EQ(kErrorSuccess, connected);
  ASSERT_GE(failures, 2u);

  // The socket back, the waiting connection is served, and later ones.
  std::vector<uint8_t> request = EncodeRequest(ListRequest("A"));
  ASSERT_EQ(kErrorSuccess, SendExact(client.get(), request.data(), request.size(), kReplyTimeoutMs));
  uint8_t header[kControlHeaderSize];
  EXPECT_EQ(kErrorSuccess, RecvExact(client.get(), header, sizeof(header), kReplyTimeoutMs));
  EXPECT_EQ(1u, handler_.count());
  ControlReply reply;
  EXPECT_EQ(kErrorSuccess, SendControlRequest(kEndpoint, ListRequest("A"), &reply));
  EXPECT_EQ(2u, handler_.count());

  // Both the failure and the recovery are in the event log, once each.
  int failing = 0, again = 0;
  std::vector<EventRecord> records = EventLogRead("Application");
  for (size_t i = logged; i < records.size(); ++i) {
    const EventRecord& e = records[i];
    if (e.source != kWmiEventSource || e.strings.empty()) continue;
    failing += e.eventId == kEventAcceptFailing && e.strings[0].find("cannot accept") != std::string::npos;
    again += e.eventId == kEventAcceptWorksAgain && e.strings[0].find("failed accepts") != std::string::npos;
  }
  EXPECT_EQ(1, failing);
  EXPECT_EQ(1, again);
}

// A handler that holds every load until it is let go.
class GatedHandler : public ControlHandler {
 public:
  void Handle(const ControlRequest& request, ControlReply* reply) override {
    if (request.op == ControlOp::kLoadMof) {
      std::unique_lock<std::mutex> lock(mu_);
      ++loading_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    reply->hresult = S_OK;
    reply->message = "did " + std::string(ControlOpName(request.op));
  }
  // Bounded, so that a channel serving one request at a time fails here.
  bool WaitForLoads(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return loading_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int loading_ = 0;
  bool open_ = false;
};

// A long request (a load) does not hold the others up: while two loads are
// in the handler, a listing is answered.
TEST(ControlChannelConcurrency, OtherRequestsAreServedWhileALoadRuns) {
  setenv("DMI_RUNTIME_DIR", ScratchRuntimeFolder("run-gated").c_str(), 1);
  GatedHandler handler;
  ControlChannel channel;
  ASSERT_EQ(kErrorSuccess, channel.Start(kEndpoint, &handler));
  ControlRequest load;
  load.op = ControlOp::kLoadMof;
  load.nameSpace = "root\\cimv2";
  load.text = "class A { };";
  uint32_t loadResults[2] = {1, 1};
  std::thread loaders[2];
  for (uint32_t& rc : loadResults) {
    loaders[&rc - loadResults] = std::thread([&] {
      ControlReply reply;
      rc = SendControlRequest(kEndpoint, load, &reply);
    });
  }
  EXPECT_TRUE(handler.WaitForLoads(2));
  ControlRequest list;
  list.op = ControlOp::kList;
  list.nameSpace = "root\\cimv2";
  ControlReply reply;
  // Bounded: without concurrency the reply never comes while the loads wait.
  EXPECT_EQ(kErrorSuccess, SendControlRequest(kEndpoint, list, &reply, 5000));
  EXPECT_EQ("did list", reply.message);
  handler.Open();
  for (std::thread& t : loaders) t.join();
  EXPECT_EQ(kErrorSuccess, loadResults[0]);
  EXPECT_EQ(kErrorSuccess, loadResults[1]);
  channel.Stop();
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
