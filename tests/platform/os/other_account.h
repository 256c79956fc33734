// Test helper: a forked child acting as another, unprivileged local account
// (uid and gid 65534), the way a hostile user of the same machine would.
// The tests run as root; where the switch is not possible the child says so
// and the test skips.
#ifndef TESTS_PLATFORM_OS_OTHER_ACCOUNT_H_
#define TESTS_PLATFORM_OS_OTHER_ACCOUNT_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

class OtherAccount {
 public:
  static constexpr uid_t kId = 65534;
  enum Result : char { kDone = 'y', kFailed = 'n', kCannotSwitch = 's' };

  OtherAccount() = default;
  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;
  ~OtherAccount() { Finish(); }

  // Forks; the child runs `prepare` with the test's own rights, becomes the
  // other account, runs `act`, and reports. It then keeps what it holds
  // (descriptors, locks) until Finish. Returns the child's report.
  Result Start(const std::function<bool()>& prepare, const std::function<bool()>& act) {
    int report[2];
    if (::pipe(report) != 0 || ::pipe(hold_) != 0) return kFailed;
    child_ = ::fork();
    if (child_ < 0) return kFailed;
    if (child_ == 0) {
      ::close(report[0]);
      ::close(hold_[1]);
      char r = kFailed;
      if (prepare()) {
        if (::setresgid(kId, kId, kId) != 0 || ::setresuid(kId, kId, kId) != 0) {
          r = kCannotSwitch;
        } else {
          r = act() ? kDone : kFailed;
        }
      }
      if (::write(report[1], &r, 1) != 1) ::_exit(1);
      char ignored;
      while (::read(hold_[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold_[0]);
    hold_[0] = -1;
    char r = kFailed;
    if (::read(report[0], &r, 1) != 1) r = kFailed;
    ::close(report[0]);
    return static_cast<Result>(r);
  }

  // Lets the child go and reaps it.
  void Finish() {
    if (hold_[1] >= 0) ::close(hold_[1]);
    hold_[1] = -1;
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int hold_[2] = {-1, -1};
};

#endif  // TESTS_PLATFORM_OS_OTHER_ACCOUNT_H_
