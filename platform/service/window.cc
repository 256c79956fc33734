/*
 * Emulates window classes, windows and per-thread message queues inside a process, and lets other
 * processes send messages to a named window over a local endpoint. A process-wide table under one
 * mutex maps class names, window handles and registered message names. Each thread's queue holds
 * posted and sent messages plus an event that is set while input waits. Creating a window opens
 * the endpoint "wnd.<class>.<name>" and starts a listener thread. That thread turns each request
 * into a sent message for the owner thread, which runs it inside GetMessage or PeekMessage and
 * writes the reply.
 */
#include "platform/service/window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "platform/os/thread.h"
#include "platform/os/local_endpoint.h"
#include "platform/service/service_status.h"

namespace platform {

namespace {

// The request and reply of a message sent across processes, little-endian:
//   request, kRequestSize bytes then the name:
//     0 u32 magic kRequestMagic   4 u16 version 1   6 u16 kind
//     8 u32 message              12 u32 name length (kind kNamed, <= 255)
//    16 u64 wParam               24 u64 lParam
//   reply, kReplySize bytes:
//     0 u32 magic kReplyMagic     4 u16 version 1   6 u16 0
//     8 u32 status (0 delivered, else a Win32 error)   12 u32 0
//    16 u64 result
constexpr uint32_t kRequestMagic = 0x51575644;  // "DVWQ"
constexpr uint32_t kReplyMagic = 0x52575644;    // "DVWR"
constexpr uint16_t kWireVersion = 1;
// 32 = magic 4 + version 2 + kind 2 + message 4 + name length 4 + wParam 8 + lParam 8; the reply's
// 24 = 16 header bytes + an 8-byte result.
constexpr size_t kRequestSize = 32;
constexpr size_t kReplySize = 24;
// Also bounds names in RegisterWindowMessage, so every registered name fits in a named request.
constexpr size_t kMaxNameLength = 255;
// kPing only asks whether the endpoint answers; kNumbered carries a message below
// kFirstRegisteredMessage; kNamed carries a registered message by name, since each process numbers
// its registered messages on its own.
enum RequestKind : uint16_t { kPing = 0, kNumbered = 1, kNamed = 2 };

// A message waiting for its owner thread; done receives the window procedure's result and hands it
// to the waiting sender, local or at the other end of a connection.
struct SentMessage {
  WindowHandle window;
  uint32_t message;
  uint64_t wParam;
  int64_t lParam;
  std::function<void(int64_t)> done;
};

// One thread's input: sent messages are run inside GetMessage and PeekMessage before any posted
// message is returned.
struct MessageQueue {
  std::mutex mu;
  std::deque<WindowMessage> posted;  // guarded by mu
  std::deque<SentMessage> sent;      // guarded by mu
  // Raised by PostQuitMessage; it yields one WM_QUIT, and only after all posted messages have been
  // taken.
  bool quit = false;                 // guarded by mu
  int32_t quitCode = 0;              // guarded by mu
  // Set while anything is queued; changed only with mu held.
  Event input{true, false};

  // Must follow every change to the deques or quit, with mu held, so the manual-reset event
  // matches whether anything is queued; a missed Set would leave GetMessage waiting while input is
  // present.
  void UpdateInputLocked() {
    if (posted.empty() && sent.empty() && !quit) {
      input.Reset();
    } else {
      input.Set();
    }
  }
};

std::shared_ptr<MessageQueue> currentQueue() {
  // Created on the thread's first call; the shared pointer lets window entries and senders keep
  // the queue alive after its thread ends.
  thread_local std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
  return queue;
}

// One per local window: the listener, an eventfd that wakes Accept for shutdown, the listening
// thread, and the count of requests still waiting for a reply.
struct WindowEndpoint {
  LocalListener listener;
  UniqueFile stop;  // eventfd
  Thread thread;
  std::atomic<uint32_t> pending{0};
};

struct WindowEntry {
  std::string className;
  std::string name;
  WindowProc proc = nullptr;
  // Remote entries stand for another process's window found by FindWindow; they have no proc,
  // queue or endpoint and are reached only through endpointName.
  bool remote = false;
  std::string endpointName;
  std::shared_ptr<MessageQueue> queue;  // owner thread's, local windows
  std::thread::id owner;
  bool visible = false;
  std::shared_ptr<WindowEndpoint> endpoint;
};

struct Windows {
  std::mutex mu;
  std::map<std::string, WindowProc> classes;        // guarded by mu, lower-case keys
  std::map<WindowHandle, WindowEntry> windows;      // guarded by mu
  std::map<std::string, uint32_t> messageIds;       // guarded by mu, lower-case keys
  std::map<uint32_t, std::string> messageNames;     // guarded by mu
  // Handles start at 1 because 0 is the failure result of CreateNamedWindow and FindWindow.
  WindowHandle nextHandle = 1;                      // guarded by mu
  uint32_t nextMessage = kFirstRegisteredMessage;   // guarded by mu
};

Windows& windows() {
  static Windows w;
  return w;
}

// Only ASCII A-Z are folded, so names compare case-insensitively for ASCII letters only.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// For class "Svc" and window "Main" this gives "wnd.svc.main".
std::string endpointNameOf(std::string_view className, std::string_view windowName) {
  return "wnd." + lower(className) + "." + lower(windowName);
}

bool fail(uint32_t rc) {
  SetLastError(rc);
  return false;
}

void putReply(uint8_t* reply, uint32_t status, int64_t result) {
  bytes::Put32(reply, kReplyMagic);
  bytes::Put16(reply + 4, kWireVersion);
  bytes::Put16(reply + 6, 0);
  bytes::Put32(reply + 8, status);
  bytes::Put32(reply + 12, 0);
  bytes::Put64(reply + 16, static_cast<uint64_t>(result));
}

// The send's result is ignored: if the requester has gone, there is nobody left to tell.
void answer(int fd, uint32_t status, int64_t result) {
  uint8_t reply[kReplySize];
  putReply(reply, status, result);
  (void)SendExact(fd, reply, sizeof(reply), kWindowRequestReadTimeoutMs);
}

// Queues `sent` for `window`'s owner thread; false when it is gone.
bool queueSent(WindowHandle window, SentMessage sent) {
  std::shared_ptr<MessageQueue> queue;
  {
    Windows& w = windows();
    std::lock_guard<std::mutex> lock(w.mu);
    auto it = w.windows.find(window);
    // A remote entry has no queue, so it counts as gone.
    if (it == w.windows.end() || it->second.remote) return false;
    queue = it->second.queue;
  }
  // The table lock is released before the queue's lock is taken, so this function never holds both
  // at once.
  std::lock_guard<std::mutex> lock(queue->mu);
  queue->sent.push_back(std::move(sent));
  queue->UpdateInputLocked();
  return true;
}

// One request from another process.
void serveRequest(WindowHandle window, const std::shared_ptr<WindowEndpoint>& ep,
                  UniqueFile conn) {
  uint8_t req[kRequestSize];
  // A short, foreign or wrong-version request gets no reply; the connection is simply closed when
  // conn dies.
  if (RecvExact(conn.get(), req, sizeof(req), kWindowRequestReadTimeoutMs) != kErrorSuccess ||
      bytes::Get32(req) != kRequestMagic || bytes::Get16(req + 4) != kWireVersion) {
    return;
  }
  const uint16_t kind = bytes::Get16(req + 6);
  uint32_t message = bytes::Get32(req + 8);
  const uint32_t nameLength = bytes::Get32(req + 12);
  const uint64_t wParam = bytes::Get64(req + 16);
  const int64_t lParam = static_cast<int64_t>(bytes::Get64(req + 24));
  // A ping only shows that the endpoint is served; FindWindow relies on it.
  if (kind == kPing) return answer(conn.get(), kErrorSuccess, 0);
  if (kind == kNamed) {
    if (nameLength == 0 || nameLength > kMaxNameLength) {
      return answer(conn.get(), kErrorInvalidParameter, 0);
    }
    std::string name(nameLength, '\0');
    if (RecvExact(conn.get(), name.data(), nameLength, kWindowRequestReadTimeoutMs) !=
        kErrorSuccess) {
      return;
    }
    Windows& w = windows();
    std::lock_guard<std::mutex> lock(w.mu);
    // The name is looked up by its lower-case key and replaced with this process's own number for
    // it.
    auto it = w.messageIds.find(lower(name));
    // Never registered here: the window cannot know it.
    if (it == w.messageIds.end()) return answer(conn.get(), kErrorSuccess, 0);
    message = it->second;
  } else if (kind != kNumbered || message >= kFirstRegisteredMessage) {
    return answer(conn.get(), kErrorInvalidParameter, 0);
  }
  // fetch_add returns the count before this request, so at most kMaxPendingSentMessages requests
  // wait at once; the one beyond is undone and answered busy.
  if (ep->pending.fetch_add(1) >= kMaxPendingSentMessages) {
    ep->pending.fetch_sub(1);
    return answer(conn.get(), kErrorBusy, 0);
  }
  // The connection moves into a shared pointer so the copyable std::function can own it. The owner
  // thread writes the reply when it runs the message, and the connection closes when the last copy
  // of done is destroyed.
  auto shared = std::make_shared<UniqueFile>(std::move(conn));
  SentMessage sent{window, message, wParam, lParam, [shared, ep](int64_t result) {
                     answer(shared->get(), kErrorSuccess, result);
                     ep->pending.fetch_sub(1);
                   }};
  // When the window is gone, done will never run, so the count is given back here.
  if (!queueSent(window, std::move(sent))) {
    ep->pending.fetch_sub(1);
    answer(shared->get(), kErrorInvalidWindowHandle, 0);
  }
}

void listen(WindowHandle window, std::shared_ptr<WindowEndpoint> ep) {
  for (;;) {
    UniqueFile conn;
    // Accept returns early once the stop eventfd is written; a timeout only repeats the wait.
    uint32_t rc = ep->listener.Accept(ep->stop.get(), kInfinite, &conn);
    if (rc == kErrorSuccess) {
      serveRequest(window, ep, std::move(conn));
    } else if (rc != kErrorWaitTimeout) {
      return;  // stopped, or the endpoint failed
    }
  }
}

void stopEndpoint(const std::shared_ptr<WindowEndpoint>& ep) {
  uint64_t one = 1;
  ssize_t ignored = ::write(ep->stop.get(), &one, sizeof(one));
  (void)ignored;
  // The thread holds its own reference, so leaving it running is safe.
  if (!ep->thread.Join(kWindowListenerStopTimeoutMs)) ep->thread.Detach();
  ep->listener.Close();
}

WindowProc procOf(WindowHandle window) {
  Windows& w = windows();
  std::lock_guard<std::mutex> lock(w.mu);
  auto it = w.windows.find(window);
  // Remote entries have no proc; for them and for a window that is gone this yields nullptr, and
  // callers then use 0 as the result.
  return it == w.windows.end() || it->second.remote ? nullptr : it->second.proc;
}

// Runs the sent messages of the calling thread's queue.
void runSentMessages(MessageQueue& queue) {
  // Each message is taken under the lock but run without it, so a window procedure may post or
  // send to this same queue; messages queued meanwhile are run by this same loop.
  for (;;) {
    SentMessage sent;
    {
      std::lock_guard<std::mutex> lock(queue.mu);
      if (queue.sent.empty()) return;
      sent = std::move(queue.sent.front());
      queue.sent.pop_front();
      queue.UpdateInputLocked();
    }
    WindowProc proc = procOf(sent.window);
    int64_t result =
        proc == nullptr ? 0 : proc(sent.window, sent.message, sent.wParam, sent.lParam);
    // A reply is given even when the window is gone (result 0), so no sender is left waiting.
    if (sent.done) sent.done(result);
  }
}

// A queued message or WM_QUIT, without waiting.
bool takePosted(MessageQueue& queue, WindowMessage* msg) {
  std::lock_guard<std::mutex> lock(queue.mu);
  if (!queue.posted.empty()) {
    *msg = queue.posted.front();
    queue.posted.pop_front();
  } else if (queue.quit) {
    queue.quit = false;
    *msg = WindowMessage{0, kWmQuit, static_cast<uint64_t>(static_cast<int64_t>(queue.quitCode)),
                         0};
  } else {
    return false;
  }
  queue.UpdateInputLocked();
  return true;
}

}  // namespace

// Class names are keyed in lower case, so "Svc" and "SVC" name the same class.
bool RegisterWindowClass(std::string_view className, WindowProc proc) {
  if (className.empty() || proc == nullptr) return fail(kErrorInvalidParameter);
  Windows& w = windows();
  std::lock_guard<std::mutex> lock(w.mu);
  if (!w.classes.emplace(lower(className), proc).second) return fail(kErrorClassAlreadyExists);
  return true;
}

WindowHandle CreateNamedWindow(std::string_view className, std::string_view windowName) {
  Windows& w = windows();
  WindowProc proc;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    auto it = w.classes.find(lower(className));
    if (it == w.classes.end()) {
      SetLastError(kErrorCannotFindWndClass);
      return 0;
    }
    proc = it->second;
  }
  // The endpoint is opened before the window enters the table, but its listener thread starts only
  // after WM_CREATE succeeds, so no remote request reaches a window still being created.
  auto ep = std::make_shared<WindowEndpoint>();
  const std::string epName = endpointNameOf(className, windowName);
  if (uint32_t rc = LocalListener::Open(epName, &ep->listener); rc != kErrorSuccess) {
    SetLastError(rc);
    return 0;
  }
  ep->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ep->stop.valid()) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  WindowHandle handle;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    handle = w.nextHandle++;
    WindowEntry entry;
    entry.className = std::string(className);
    entry.name = std::string(windowName);
    entry.proc = proc;
    entry.endpointName = epName;
    // The window belongs to the creating thread: that thread's queue receives its posted and sent
    // messages, and only that thread may destroy it.
    entry.queue = currentQueue();
    entry.owner = std::this_thread::get_id();
    entry.endpoint = ep;
    w.windows.emplace(handle, std::move(entry));
  }
  // A procedure that answers WM_CREATE with -1 refuses the window, and its entry is removed again.
  if (proc(handle, kWmCreate, 0, 0) == -1) {
    std::lock_guard<std::mutex> lock(w.mu);
    w.windows.erase(handle);
  } else if (ep->thread.Start([handle, ep] { listen(handle, ep); })) {
    return handle;
  } else {
    std::lock_guard<std::mutex> lock(w.mu);
    w.windows.erase(handle);
  }
  ep->listener.Close();
  SetLastError(kErrorCannotFindWndClass);
  return 0;
}

bool DestroyWindow(WindowHandle window) {
  Windows& w = windows();
  WindowProc proc;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    auto it = w.windows.find(window);
    if (it == w.windows.end()) return fail(kErrorInvalidWindowHandle);
    // A remote entry is only this process's record of another process's window, so forgetting it
    // sends no message.
    if (it->second.remote) {
      w.windows.erase(it);
      return true;
    }
    if (it->second.owner != std::this_thread::get_id()) return fail(kErrorAccessDenied);
    proc = it->second.proc;
  }
  // WM_DESTROY runs without the table lock, so the procedure may call window functions itself; the
  // entry is then looked up again because it may have been removed meanwhile.
  proc(window, kWmDestroy, 0, 0);
  std::shared_ptr<WindowEndpoint> ep;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    auto it = w.windows.find(window);
    if (it == w.windows.end()) return true;  // destroyed from its own WM_DESTROY
    ep = it->second.endpoint;
    w.windows.erase(it);
  }
  // The entry is erased before the endpoint stops, so any request the listener still serves is
  // answered as an invalid window.
  if (ep) stopEndpoint(ep);
  // Messages still queued for it are answered by nobody: run them as for a
  // window that is gone.
  runSentMessages(*currentQueue());
  return true;
}

bool ShowWindow(WindowHandle window, bool visible) {
  Windows& w = windows();
  std::lock_guard<std::mutex> lock(w.mu);
  auto it = w.windows.find(window);
  if (it == w.windows.end() || it->second.remote) return fail(kErrorInvalidWindowHandle);
  it->second.visible = visible;
  return true;
}

bool IsWindowVisible(WindowHandle window) {
  Windows& w = windows();
  std::lock_guard<std::mutex> lock(w.mu);
  auto it = w.windows.find(window);
  return it != w.windows.end() && !it->second.remote && it->second.visible;
}

WindowHandle FindWindow(std::string_view className, std::string_view windowName) {
  Windows& w = windows();
  // Windows are matched by endpoint name, which makes the lookup ASCII case-insensitive for both
  // class and window name.
  const std::string epName = endpointNameOf(className, windowName);
  {
    std::lock_guard<std::mutex> lock(w.mu);
    for (const auto& [handle, entry] : w.windows) {
      if (!entry.remote && entry.endpointName == epName) return handle;
    }
  }
  UniqueFile conn;
  // With no local match, the window can only belong to another process, and it counts as found
  // only if its endpoint answers a ping.
  if (ConnectEndpoint(epName, &conn) != kErrorSuccess) return 0;
  uint8_t req[kRequestSize] = {};
  bytes::Put32(req, kRequestMagic);
  bytes::Put16(req + 4, kWireVersion);
  bytes::Put16(req + 6, kPing);
  uint8_t reply[kReplySize];
  if (SendExact(conn.get(), req, sizeof(req), kWindowRequestReadTimeoutMs) != kErrorSuccess ||
      RecvExact(conn.get(), reply, sizeof(reply), kWindowRequestReadTimeoutMs) != kErrorSuccess ||
      bytes::Get32(reply) != kReplyMagic) {
    return 0;
  }
  // An already recorded remote window keeps its handle, so repeated lookups return the same one.
  std::lock_guard<std::mutex> lock(w.mu);
  for (const auto& [handle, entry] : w.windows) {
    if (entry.remote && entry.endpointName == epName) return handle;
  }
  WindowHandle handle = w.nextHandle++;
  WindowEntry entry;
  entry.className = std::string(className);
  entry.name = std::string(windowName);
  entry.remote = true;
  entry.endpointName = epName;
  w.windows.emplace(handle, std::move(entry));
  return handle;
}

uint32_t RegisterWindowMessage(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  Windows& w = windows();
  std::lock_guard<std::mutex> lock(w.mu);
  const std::string key = lower(name);
  auto it = w.messageIds.find(key);
  if (it != w.messageIds.end()) return it->second;
  // Numbers run from kFirstRegisteredMessage to kLastRegisteredMessage; once they are used up, new
  // names fail while known names still return their number.
  if (w.nextMessage > kLastRegisteredMessage) {
    SetLastError(kErrorNotEnoughMemory);
    return 0;
  }
  uint32_t id = w.nextMessage++;
  w.messageIds.emplace(key, id);
  // The name is kept as first registered; that spelling is what a named request sends.
  w.messageNames.emplace(id, std::string(name));
  return id;
}

bool PostMessage(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  std::shared_ptr<MessageQueue> queue;
  {
    Windows& w = windows();
    std::lock_guard<std::mutex> lock(w.mu);
    auto it = w.windows.find(window);
    // Posting to a remote window is refused: only sends cross processes.
    if (it == w.windows.end() || it->second.remote) return fail(kErrorInvalidWindowHandle);
    queue = it->second.queue;
  }
  std::lock_guard<std::mutex> lock(queue->mu);
  queue->posted.push_back(WindowMessage{window, message, wParam, lParam});
  queue->UpdateInputLocked();
  return true;
}

void PostQuitMessage(int32_t exitCode) {
  std::shared_ptr<MessageQueue> queue = currentQueue();
  std::lock_guard<std::mutex> lock(queue->mu);
  // Only the calling thread's queue is marked; a second call before WM_QUIT is taken only replaces
  // the code.
  queue->quit = true;
  queue->quitCode = exitCode;
  queue->UpdateInputLocked();
}

bool PeekMessage(WindowMessage* msg) {
  std::shared_ptr<MessageQueue> queue = currentQueue();
  // Sent messages run first, as in GetMessage, before a posted one is taken.
  runSentMessages(*queue);
  return takePosted(*queue, msg);
}

int GetMessage(WindowMessage* msg) {
  std::shared_ptr<MessageQueue> queue = currentQueue();
  for (;;) {
    runSentMessages(*queue);
    // Returns 0 for WM_QUIT and 1 for any other message; -1 comes only from a failed wait.
    if (takePosted(*queue, msg)) return msg->message == kWmQuit ? 0 : 1;
    // The manual-reset event stays set while anything is queued, so input arriving between the
    // check and the wait is not missed.
    if (queue->input.Wait(kInfinite) == kWaitFailed) return -1;
  }
}

int64_t DispatchMessage(const WindowMessage& msg) {
  WindowProc proc = procOf(msg.window);
  return proc == nullptr ? 0 : proc(msg.window, msg.message, msg.wParam, msg.lParam);
}

int64_t DefWindowProc(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  // WM_CLOSE destroys the window; every other message is ignored with result 0.
  if (message == kWmClose) DestroyWindow(window);
  return 0;
}

uint32_t MsgWaitForObjects(std::span<Waitable* const> objects, uint32_t ms) {
  // One slot is kept for the queue's input event, which is waited on after the caller's objects,
  // so at most kMaxWaitObjects - 1 objects may be passed.
  if (objects.size() >= kMaxWaitObjects) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  std::vector<Waitable*> all(objects.begin(), objects.end());
  std::shared_ptr<MessageQueue> queue = currentQueue();
  all.push_back(&queue->input);
  uint32_t rc = WaitAny(all, ms);
  // The input event is manual-reset: a wait does not consume it.
  return rc;
}

bool SendMessageTimeout(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam,
                        uint32_t ms, int64_t* result) {
  *result = 0;
  Windows& w = windows();
  bool remote = false;
  std::string epName;
  std::string messageName;
  bool sameThread = false;
  WindowProc proc = nullptr;
  {
    std::lock_guard<std::mutex> lock(w.mu);
    auto it = w.windows.find(window);
    if (it == w.windows.end()) return fail(kErrorInvalidWindowHandle);
    remote = it->second.remote;
    epName = it->second.endpointName;
    // A send to a window of the calling thread calls its procedure directly; queueing it would
    // deadlock, since only this thread runs that queue.
    sameThread = !remote && it->second.owner == std::this_thread::get_id();
    proc = it->second.proc;
    if (message >= kFirstRegisteredMessage) {
      auto name = w.messageNames.find(message);
      // A number at or above kFirstRegisteredMessage must have been registered in this process,
      // whatever the target, so it can be named on the wire.
      if (name == w.messageNames.end()) return fail(kErrorInvalidParameter);
      messageName = name->second;
    }
  }
  if (sameThread) {
    *result = proc(window, message, wParam, lParam);
    return true;
  }
  if (!remote) {
    struct Reply {
      Event done{true, false};
      std::atomic<int64_t> value{0};
    };
    // The reply lives in a shared pointer, so a reply arriving after a timeout writes into memory
    // the callback still owns.
    auto reply = std::make_shared<Reply>();
    SentMessage sent{window, message, wParam, lParam, [reply](int64_t r) {
                       reply->value = r;
                       reply->done.Set();
                     }};
    if (!queueSent(window, std::move(sent))) return fail(kErrorInvalidWindowHandle);
    // After a timeout the message stays queued and is still run later; only its result is lost.
    if (reply->done.Wait(ms) != kWaitObject0) return fail(kErrorWaitTimeout);
    *result = reply->value;
    return true;
  }
  UniqueFile conn;
  if (ConnectEndpoint(epName, &conn) != kErrorSuccess) return fail(kErrorInvalidWindowHandle);
  uint8_t req[kRequestSize];
  bytes::Put32(req, kRequestMagic);
  bytes::Put16(req + 4, kWireVersion);
  // A registered message is sent by name with number 0, and the receiver maps the name to its own
  // number.
  bytes::Put16(req + 6, messageName.empty() ? kNumbered : kNamed);
  bytes::Put32(req + 8, messageName.empty() ? message : 0);
  bytes::Put32(req + 12, static_cast<uint32_t>(messageName.size()));
  bytes::Put64(req + 16, wParam);
  bytes::Put64(req + 24, static_cast<uint64_t>(lParam));
  std::string wire(reinterpret_cast<const char*>(req), sizeof(req));
  wire += messageName;
  uint8_t reply[kReplySize];
  if (SendExact(conn.get(), wire.data(), wire.size(), ms) != kErrorSuccess) {
    return fail(kErrorInvalidWindowHandle);
  }
  if (uint32_t rc = RecvExact(conn.get(), reply, sizeof(reply), ms); rc != kErrorSuccess) {
    // A timeout while waiting for the reply is reported as a timeout; any other failure means the
    // window's process could not be reached.
    return fail(rc == kErrorWaitTimeout ? kErrorWaitTimeout : kErrorInvalidWindowHandle);
  }
  if (bytes::Get32(reply) != kReplyMagic || bytes::Get16(reply + 4) != kWireVersion) {
    return fail(kErrorInvalidData);
  }
  // A nonzero status from the receiver, such as kErrorInvalidWindowHandle or kErrorBusy, becomes
  // this call's error.
  if (uint32_t status = bytes::Get32(reply + 8); status != kErrorSuccess) return fail(status);
  *result = static_cast<int64_t>(bytes::Get64(reply + 16));
  return true;
}

}  // namespace platform
