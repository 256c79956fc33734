/*
 * Checks window classes, registered messages, posting, sending and the message loop within one
 * process, and across processes with the test_window helper. recordingProc appends every message
 * it sees to g_seen, which each test starts empty, so tests can compare the exact order of
 * dispatch. WindowProcess forks the helper, waits for its ready line and reaps it; the
 * cross-process tests then find its window by class and title and drive it by sent messages and
 * signals.
 */
#include "platform/service/window.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/thread.h"
#include "platform/service/service_status.h"
#include "service_test_support.h"

namespace platform {
namespace {

constexpr uint32_t kSendTimeoutMs = 10000;
// Short enough that a send to a window nobody pumps gives up quickly.
constexpr uint32_t kShortSendTimeoutMs = 50;

std::vector<WindowMessage> g_seen;

// WM_DESTROY posts quit code 5, and kWmUser + 1 returns wParam + lParam, so 2 and 3 give 5.
int64_t recordingProc(WindowHandle window, uint32_t message, uint64_t wParam, int64_t lParam) {
  g_seen.push_back(WindowMessage{window, message, wParam, lParam});
  if (message == kWmDestroy) PostQuitMessage(5);
  if (message == kWmUser + 1) return static_cast<int64_t>(wParam) + lParam;
  return DefWindowProc(window, message, wParam, lParam);
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_test::UseScratchRuntimeFolder();
    // The class is registered once per suite, as a second registration fails.
    ASSERT_TRUE(RegisterWindowClass("Rec_CLASS", recordingProc));
  }
  void SetUp() override { g_seen.clear(); }
};

TEST_F(WindowTest, ClassesAndRegisteredMessages) {
  // Class names ignore case, so this counts as the already registered class.
  EXPECT_FALSE(RegisterWindowClass("rec_class", recordingProc));
  EXPECT_EQ(kErrorClassAlreadyExists, LastError());
  EXPECT_EQ(0u, CreateNamedWindow("No_CLASS", "x"));
  EXPECT_EQ(kErrorCannotFindWndClass, LastError());

  // Registered message ids start at kFirstRegisteredMessage, ignore case in the name, differ for
  // different names, and an empty name gives 0.
  uint32_t a = RegisterWindowMessage("Ombrel_Kestrin_ControlMessageName");
  EXPECT_GE(a, kFirstRegisteredMessage);
  EXPECT_EQ(a, RegisterWindowMessage("ombrel_kestrin_controlmessagename"));
  EXPECT_NE(a, RegisterWindowMessage("Another"));
  EXPECT_EQ(0u, RegisterWindowMessage(""));
}

TEST_F(WindowTest, PostedMessagesArriveInOrderThenCloseEndsTheLoop) {
  WindowHandle w = CreateNamedWindow("Rec_CLASS", "Loop");
  ASSERT_NE(0u, w);
  // FindWindow ignores case in both the class and the title.
  EXPECT_EQ(w, FindWindow("REC_class", "loop"));
  ASSERT_TRUE(PostMessage(w, kWmUser, 1, 0));
  ASSERT_TRUE(PostMessage(w, kWmUser, 2, 0));
  // DefWindowProc destroys the window on close, which makes recordingProc post quit code 5, so the
  // loop ends with GetMessage returning 0.
  ASSERT_TRUE(PostMessage(w, kWmClose, 0, 0));
  WindowMessage msg;
  int rc;
  while ((rc = GetMessage(&msg)) > 0) DispatchMessage(msg);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(uint32_t{kWmQuit}, msg.message);
  EXPECT_EQ(5u, msg.wParam);
  std::vector<uint32_t> kinds;
  for (const WindowMessage& m : g_seen) kinds.push_back(m.message);
  // WM_CREATE is dispatched during CreateNamedWindow, before the posted messages.
  EXPECT_EQ((std::vector<uint32_t>{kWmCreate, kWmUser, kWmUser, kWmClose, kWmDestroy}), kinds);
  // After destruction the window cannot be found, and posting to it fails with
  // kErrorInvalidWindowHandle.
  EXPECT_EQ(0u, FindWindow("Rec_CLASS", "Loop"));
  EXPECT_FALSE(PostMessage(w, kWmUser, 0, 0));
  EXPECT_EQ(kErrorInvalidWindowHandle, LastError());
}

TEST_F(WindowTest, SentMessagesRunOnTheOwnerThreadWhileItWaits) {
  WindowHandle w = CreateNamedWindow("Rec_CLASS", "Send");
  ASSERT_NE(0u, w);
  int64_t result = -1;
  // Sent on the owner thread, the message runs straight away: 2 + 3 = 5.
  ASSERT_TRUE(SendMessageTimeout(w, kWmUser + 1, 2, 3, kSendTimeoutMs, &result));  // own thread
  EXPECT_EQ(5, result);

  // Nobody pumps: the sender gives up.
  Thread sender;
  bool timedOut = false;
  // The owner thread does not pump here, so the send from the other thread times out with
  // kErrorWaitTimeout.
  ASSERT_TRUE(sender.Start([&] {
    int64_t r = 0;
    timedOut = !SendMessageTimeout(w, kWmUser + 1, 1, 1, kShortSendTimeoutMs, &r) &&
               LastError() == kErrorWaitTimeout;
  }));
  ASSERT_TRUE(sender.Join(kSendTimeoutMs));
  EXPECT_TRUE(timedOut);

  // The owner waits on an event and its queue; the sent message runs when
  // it looks at the queue.
  Event done(true, false);
  int64_t fromOther = 0;
  // The same Thread object is started again after its Join.
  ASSERT_TRUE(sender.Start([&] {
    (void)SendMessageTimeout(w, kWmUser + 1, 40, 2, kSendTimeoutMs, &fromOther);
    done.Set();
  }));
  Waitable* objects[] = {&done};
  bool sawInput = false;
  for (;;) {
    // kWaitObject0 means the event was set; kWaitObject0 + 1 means the queue has input, and
    // pumping it runs the pending send, whose result is 40 + 2 = 42.
    uint32_t rc = MsgWaitForObjects(objects, kSendTimeoutMs);
    ASSERT_NE(kWaitTimeout, rc);
    if (rc == kWaitObject0) break;
    ASSERT_EQ(kWaitObject0 + 1, rc);
    sawInput = true;
    WindowMessage msg;
    while (PeekMessage(&msg)) DispatchMessage(msg);
  }
  ASSERT_TRUE(sender.Join(kSendTimeoutMs));
  EXPECT_TRUE(sawInput);
  EXPECT_EQ(42, fromOther);
  // Destroying the window runs recordingProc's WM_DESTROY, which leaves a quit message in the
  // queue.
  EXPECT_TRUE(DestroyWindow(w));
  WindowMessage quit;
  ASSERT_TRUE(PeekMessage(&quit));  // the WM_QUIT of WM_DESTROY
  EXPECT_EQ(uint32_t{kWmQuit}, quit.message);
}

// The helper process with its window; ends it on destruction.
class WindowProcess {
 public:
  // The child's stdout goes to the pipe, and the parent waits for the six bytes of "ready\n"
  // before treating the helper as up. If the pipe cannot be made, pid_ stays -1 and ready_ stays
  // false.
  WindowProcess() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::string path = service_test::BinPath("test_window");
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[6] = {};
    ready_ = ::read(fds[0], buf, 6) == 6 && std::string(buf, 6) == "ready\n";
    ::close(fds[0]);
  }
  // A helper not yet reaped is killed and reaped here, so a failed test leaves no process behind.
  ~WindowProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Returns the exit code, or -1 if the helper was ended by a signal.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool waited_ = false;
};

TEST_F(WindowTest, RegisteredMessagesCrossProcessesByName) {
  // Drawn here first, so the ids of the two processes differ.
  uint32_t unknown = RegisterWindowMessage("Not_Registered_There");
  uint32_t message = RegisterWindowMessage("Test_Message");
  WindowProcess peer;
  ASSERT_TRUE(peer.ready());
  WindowHandle w = FindWindow("Test_CLASS", "TestWindow");
  ASSERT_NE(0u, w);
  // Registering the class in this process succeeds, but the name of an existing window is shared
  // across processes, so creating a second one fails with kErrorAlreadyExists.
  ASSERT_TRUE(RegisterWindowClass("Test_CLASS", recordingProc));
  EXPECT_EQ(0u, CreateNamedWindow("Test_CLASS", "TestWindow"));
  EXPECT_EQ(kErrorAlreadyExists, LastError());

  int64_t result = 0;
  ASSERT_TRUE(SendMessageTimeout(w, message, 4, 0, kSendTimeoutMs, &result));
  EXPECT_EQ(40, result);
  // The peer does not know this id and hands it to DefWindowProc, which returns 0.
  ASSERT_TRUE(SendMessageTimeout(w, unknown, 4, 0, kSendTimeoutMs, &result));
  EXPECT_EQ(0, result);
  // wParam 9 makes the peer answer 90 and quit with exit code 9; after that, sends fail and the
  // window is gone.
  ASSERT_TRUE(SendMessageTimeout(w, message, 9, 0, kSendTimeoutMs, &result));
  EXPECT_EQ(90, result);
  EXPECT_EQ(9, peer.Wait());
  EXPECT_FALSE(SendMessageTimeout(w, message, 1, 0, kSendTimeoutMs, &result));
  EXPECT_EQ(0u, FindWindow("Test_CLASS", "TestWindow"));
}

TEST_F(WindowTest, TerminationSignalClosesTheWindowAndAKilledOwnerLeavesNoTrace) {
  {
    WindowProcess peer;
    ASSERT_TRUE(peer.ready());
    // The helper's termination watcher turns SIGTERM into a close, so the loop ends normally with
    // exit code 0.
    ASSERT_EQ(0, ::kill(peer.pid(), SIGTERM));
    EXPECT_EQ(0, peer.Wait());
  }
  {
    WindowProcess peer;
    ASSERT_TRUE(peer.ready());
    // SIGKILL allows no cleanup, yet the window is no longer found and a new helper can register
    // the same name.
    ASSERT_EQ(0, ::kill(peer.pid(), SIGKILL));
    peer.Wait();
  }
  EXPECT_EQ(0u, FindWindow("Test_CLASS", "TestWindow"));
  WindowProcess again;  // takes the endpoint the dead one left
  ASSERT_TRUE(again.ready());
  EXPECT_NE(0u, FindWindow("Test_CLASS", "TestWindow"));
}

}  // namespace
}  // namespace platform
