// Kestrin against hostile DMI 1.x clients: clients that never take what
// the service layer sends them (no receiver) and send a corpus of
// malformed and unanswerable command blocks, among them version requests
// and instrumentation unregistrations, whose confirms the listener hands
// out at once. A good client beside them must get every reply and confirm
// within one (shortened) time-out, and every hostile block its reply at
// once. The clients are this test process's own, over the raw transport.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "clients/dmi1/shm_transport.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "tests/servicelayer/host/kestrin_clients.h"
#include "tools/dmi1/dmi1_request.h"

namespace {

using namespace kestrin_test;

// The service's shortened waits for a client; the good client's replies
// and confirms must each come within one of them, a hostile block's reply
// within half of one ("at once": a confirm the listener waited for costs
// the whole wait).
constexpr uint32_t kServiceWaitMs = 3000;
constexpr const char kServiceWait[] = "3000";
constexpr uint32_t kGoodAnswerMs = kServiceWaitMs;
constexpr uint32_t kAnswerMs = kServiceWaitMs / 2;
// Between two hostile blocks, so that the good client gets the send mutex
// too (a sender taking it again at once may keep others waiting).
constexpr uint32_t kHostilePauseMs = 1;
constexpr uint32_t kConfirmLength = 512;
// Any nonzero tokens: never called here.
constexpr uint32_t kResponseFn = 0x11;
constexpr uint32_t kAccessFn = 0x21;
constexpr uint32_t kCancelFn = 0x22;
// Instrumentation registrations of each hostile client (of component 1),
// each unregistered once in its corpus.
constexpr uint32_t kCiRegistrations = 4;
constexpr uint32_t kHostileClients = 3;
constexpr uint32_t kCorpusPerClient = 120;
constexpr uint32_t kGoodUniquifier = 0x600d;
constexpr uint32_t kHostileUniquifier = 0xbad0;
constexpr uint32_t kReceivePollMs = 20;

// A SHMMSG_COMMAND around `block` (with the client name for the codes
// that carry it), room for `confirmLength` bytes of confirm data.
std::vector<uint8_t> Command(const std::vector<uint8_t>& block, const std::string& name,
                             uint32_t confirmLength, uint32_t tag) {
  const size_t at = name.empty() ? shm::kCmdOffBlockNoName : shm::kCmdOffName + name.size() + 1;
  std::vector<uint8_t> m(at + block.size(), 0);
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_COMMAND);
  bytes::Put32(m.data() + shm::kHdrOffConfirmLength, confirmLength);
  bytes::Put32(m.data() + shm::kHdrOffTag, tag);
  bytes::Put32(m.data() + shm::kHdrOff40, name.empty() ? 0 : static_cast<uint32_t>(name.size() + 1));
  std::copy(name.begin(), name.end(), m.begin() + shm::kCmdOffName);
  std::copy(block.begin(), block.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
  return m;
}

// A client over the raw transport; with a receiver it takes every message
// and keeps the confirms by tag, without one nothing it is sent is taken.
class RawClient {
 public:
  RawClient(uint32_t uniquifier, uint32_t waitMs) {
    ok_ = t_.Create(static_cast<uint32_t>(::getpid()), uniquifier);
    t_.SetTimeoutsForTest({waitMs});
  }
  ~RawClient() {
    if (receiver_.joinable()) {
      stop_ = true;
      t_.Stop();
      receiver_.join();
    }
    t_.SignalTermination();
  }
  [[nodiscard]] bool ok() const { return ok_; }

  void StartReceiver() {
    receiver_ = std::thread([this] {
      while (!stop_) TakeOne();
    });
  }

  // Sends and gives the transport's result; the reply's value in *value.
  uint32_t Send(std::vector<uint8_t> m, uint32_t* value) {
    uint8_t reply[shm::kShmReplySize] = {};
    const uint32_t rc = t_.Send(m.data(), static_cast<uint32_t>(m.size()), reply);
    *value = bytes::Get32(reply + shm::kReplyOffValue);
    return rc;
  }

  // The confirm of `tag`, waited for up to `ms` (taken here when there is
  // no receiver); empty when none came.
  std::vector<uint8_t> Confirm(uint32_t tag, uint32_t ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      {
        std::unique_lock<std::mutex> g(mu_);
        if (receiver_.joinable()) {
          (void)cv_.wait_until(g, deadline, [&] { return confirms_.count(tag) != 0; });
        }
        auto it = confirms_.find(tag);
        if (it != confirms_.end()) return it->second;
      }
      if (receiver_.joinable() || std::chrono::steady_clock::now() >= deadline) return {};
      TakeOne();
    }
  }

  // Registers as a management application, or an instrumentation of
  // every attribute of `component`: the handle, 0 on failure.
  uint32_t Register(uint32_t tag) {
    return Registration(Dmi1Block(0x100, 0).Put(64, kResponseFn).Put(68, 0), tag);
  }
  uint32_t RegisterCi(uint32_t component, uint32_t tag) {
    Dmi1Block b(0x400, 0);
    b.Put(64, component).Put(68, kAccessFn).Put(72, kCancelFn).Put(76, 0).Put(80, 0).Put(84, 0);
    return Registration(b, tag);
  }

  [[nodiscard]] const std::string& name() const { return t_.name(); }

 private:
  // Sends a registration and takes its confirm: the handle it gives (its
  // first entry's +8), 0 on failure.
  uint32_t Registration(const Dmi1Block& b, uint32_t tag) {
    const std::vector<uint8_t> block = b.Bytes(kConfirmLength);
    uint32_t value = 0;
    if (Send(Command(block, t_.name(), kConfirmLength, tag), &value) != 0 || value != 0) return 0;
    std::vector<uint8_t> c = Confirm(tag, kAnswerMs);
    if (c.size() < shm::kShmHeaderSize + block.size() + 12 ||
        bytes::Get32(c.data() + shm::kShmHeaderSize + shm::kBlkOffStatus) != 0) {
      return 0;
    }
    return bytes::Get32(c.data() + shm::kShmHeaderSize + block.size() + 8);
  }

  // Takes the next message, if one comes within a poll, keeping confirms.
  void TakeOne() {
    std::vector<uint8_t> m;
    if (t_.Receive(&m, kReceivePollMs) != ShmClientTransport::Received::kMessage) return;
    if (m.size() < shm::kShmHeaderSize ||
        bytes::Get32(m.data() + shm::kHdrOffKind) != shm::SHMMSG_CONFIRM) {
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    confirms_[bytes::Get32(m.data() + shm::kHdrOffTag)] = m;
    cv_.notify_all();
  }

  ShmClientTransport t_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread receiver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::vector<uint8_t>> confirms_;
};

// The hostile corpus, from one seed: version requests of a registered
// handle and unregistrations of its instrumentation registrations (both
// confirmed at once, to a client that never takes them; once its first
// confirm failed, the version requests are refused), then blocks broken
// every way the checks know: lengths, level checks, codes, confirm
// lengths, names.
std::vector<std::vector<uint8_t>> Corpus(uint32_t seed, uint32_t handle,
                                         const std::vector<uint32_t>& ciHandles,
                                         const std::string& name) {
  std::mt19937 rng(seed);
  auto any = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t i = 0; i < kCorpusPerClient; ++i) {
    const uint32_t tag = 0x1000 + i;
    std::vector<uint8_t> version = Dmi1Block(0x50C, handle).Bytes(kConfirmLength);
    // Each instrumentation registration once, then handles of no one.
    const uint32_t ci = i / 8 < ciHandles.size() ? ciHandles[i / 8] : 0x7000 + any(64);
    std::vector<uint8_t> unregister = Dmi1Block(0x401, 0).Put(64, ci).Bytes(0);
    switch (i % 8) {
      case 0:
        out.push_back(Command(version, "", kConfirmLength, tag));
        break;
      case 1:
        out.push_back(Command(unregister, name, 0, tag));
        break;
      case 2: {  // a random word of the fixed part
        std::vector<uint8_t> b = version;
        bytes::Put32(b.data() + 4 * any(16), static_cast<uint32_t>(rng()));
        out.push_back(Command(b, "", kConfirmLength, tag));
        break;
      }
      case 3: {  // confirm length above what the header lets us allocate
        std::vector<uint8_t> b = version;
        bytes::Put32(b.data() + 28, kConfirmLength + 1 + any(1u << 20));
        out.push_back(Command(b, "", kConfirmLength, tag));
        break;
      }
      case 4: {  // a block length past the message, or below the minimum
        std::vector<uint8_t> b = version;
        bytes::Put32(b.data() + 8, any(2) != 0 ? 64 + 1 + any(4096) : any(64));
        out.push_back(Command(b, "", kConfirmLength, tag));
        break;
      }
      case 5: {  // a name without its NUL or longer than the message
        std::vector<uint8_t> m = Command(unregister, name, 0, tag);
        if (any(2) != 0) {
          m[shm::kCmdOffName + name.size()] = 'x';
        } else {
          bytes::Put32(m.data() + shm::kHdrOff40, static_cast<uint32_t>(m.size()) + any(100));
        }
        out.push_back(m);
        break;
      }
      case 6: {  // internal codes, bits 30 and 31, unknown families
        static const uint32_t kCodes[] = {0x546, 0x54A, 0x54F, 0x40000200, 0x80000300, 0x600,
                                          0x0, 0x5FF, 0x517};
        std::vector<uint8_t> b = version;
        bytes::Put32(b.data() + 4, kCodes[any(sizeof(kCodes) / sizeof(kCodes[0]))]);
        out.push_back(Command(b, "", kConfirmLength, tag));
        break;
      }
      default: {  // random bytes after a level check
        std::vector<uint8_t> b(64 + any(256));
        for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
        bytes::Put32(b.data(), 0x444D4931);
        out.push_back(Command(b, "", any(2) != 0 ? kConfirmLength : 0, tag));
        break;
      }
    }
  }
  return out;
}

class KestrinHostileTest : public KestrinEndToEndTest {
 protected:
  void SetUp() override {
    ::setenv(kShmTestWaitVariable, kServiceWait, 1);
    KestrinEndToEndTest::SetUp();
  }
  void TearDown() override { ::unsetenv(kShmTestWaitVariable); }
};

TEST_F(KestrinHostileTest, ClientsThatNeverReadStallNoOneElse) {
  ChildProcess kestrin;
  ASSERT_TRUE(StartKestrin(&kestrin));

  RawClient good(kGoodUniquifier, kGoodAnswerMs);
  ASSERT_TRUE(good.ok());
  good.StartReceiver();
  const uint32_t goodHandle = good.Register(1);
  ASSERT_NE(0u, goodHandle);

  // Each hostile client takes its registration's confirm, then nothing.
  std::vector<std::unique_ptr<RawClient>> hostile;
  std::vector<std::vector<std::vector<uint8_t>>> corpora;
  std::vector<uint32_t> handles;
  for (uint32_t i = 0; i < kHostileClients; ++i) {
    hostile.push_back(std::make_unique<RawClient>(kHostileUniquifier + i, kAnswerMs));
    ASSERT_TRUE(hostile.back()->ok());
    const uint32_t handle = hostile.back()->Register(1);
    ASSERT_NE(0u, handle);
    handles.push_back(handle);
    std::vector<uint32_t> ci;
    for (uint32_t k = 0; k < kCiRegistrations; ++k) {
      ci.push_back(hostile.back()->RegisterCi(1, 2 + k));
      ASSERT_NE(0u, ci.back());
    }
    corpora.push_back(Corpus(i + 1, handle, ci, hostile.back()->name()));
  }

  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  std::vector<std::string> late(kHostileClients);
  for (uint32_t i = 0; i < kHostileClients; ++i) {
    senders.emplace_back([&, i] {
      for (size_t k = 0; k < corpora[i].size(); ++k) {
        uint32_t value = 0;
        const uint32_t rc = hostile[i]->Send(corpora[i][k], &value);
        if (rc != 0 && late[i].empty()) {
          late[i] = "block " + std::to_string(k) + ": " + std::to_string(rc);
        }
        platform::SleepMs(kHostilePauseMs);
      }
    });
  }
  std::thread watcher([&] {
    for (std::thread& t : senders) t.join();
    flooding = false;
  });

  // The good client's version requests, while the flood lasts and a
  // service wait beyond it (the hostile confirms are still being tried).
  uint32_t calls = 0;
  std::string failure;
  const auto after = std::chrono::milliseconds(kServiceWaitMs + kAnswerMs);
  auto end = std::chrono::steady_clock::time_point::max();
  for (uint32_t tag = 100; failure.empty() && std::chrono::steady_clock::now() < end; ++tag) {
    if (!flooding && end == std::chrono::steady_clock::time_point::max()) {
      end = std::chrono::steady_clock::now() + after;
    }
    uint32_t value = 0;
    const uint32_t rc = good.Send(
        Command(Dmi1Block(0x50C, goodHandle).Bytes(kConfirmLength), "", kConfirmLength, tag),
        &value);
    if (rc != 0 || value != 0) {
      failure = "call " + std::to_string(calls) + ": send " + std::to_string(rc) + ", reply " +
                std::to_string(value);
    } else if (good.Confirm(tag, kGoodAnswerMs).empty()) {
      failure = "call " + std::to_string(calls) + ": no confirm";
    }
    ++calls;
  }
  watcher.join();
  EXPECT_EQ("", failure);
  EXPECT_GT(calls, 1u);
  for (uint32_t i = 0; i < kHostileClients; ++i) {
    EXPECT_EQ("", late[i]) << "hostile client " << i;
  }
  // The confirms no one took cost each hostile client its management
  // registration (event 38): its handle is refused now.
  for (uint32_t i = 0; i < kHostileClients; ++i) {
    uint32_t value = 0;
    EXPECT_EQ(0u, hostile[i]->Send(Command(Dmi1Block(0x50C, handles[i]).Bytes(kConfirmLength), "",
                                           kConfirmLength, 0x9000),
                                   &value));
    EXPECT_EQ(static_cast<uint32_t>(SLERR_ILLEGAL_HANDLE), value) << "hostile client " << i;
  }
  hostile.clear();
  ::kill(kestrin.pid(), SIGTERM);
  EXPECT_EQ(0, kestrin.Wait());
}

}  // namespace
