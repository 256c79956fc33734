// A replacement of the global operator new for a test program: while the
// calling thread's switch is on, every allocation through new throws
// std::bad_alloc, as it does when memory runs out.
#ifndef TESTS_EXTENSIONS_SECURITY_FAILING_NEW_H_
#define TESTS_EXTENSIONS_SECURITY_FAILING_NEW_H_

namespace failing_new {

// Turns the calling thread's failures on or off.
void SetFailing(bool on);

// On for the life of the object, on the thread that made it.
class Scope {
 public:
  Scope() { SetFailing(true); }
  ~Scope() { SetFailing(false); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace failing_new

#endif  // TESTS_EXTENSIONS_SECURITY_FAILING_NEW_H_
