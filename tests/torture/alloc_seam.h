// alloc_seam.h - an allocator that fails on request: this program links with the C allocation
// calls of its own static code wrapped and with its own operator new, so that allocation number
// n made by the arming thread returns null (or throws std::bad_alloc) while every other
// allocation, and every other thread, goes through unchanged.
#ifndef ALERT_TESTS_TORTURE_ALLOC_SEAM_H
#define ALERT_TESTS_TORTURE_ALLOC_SEAM_H

namespace allocseam
{

// From now on this thread counts its allocations and the failAt-th one (1 for the first)
// fails; 0 counts without failing.
void arm(long failAt);
// Stops counting; true when the armed failure was injected.
bool disarm();
// Allocations counted since arm().
long counted();

// While one lives, this thread's allocations are neither counted nor failed: for the test's
// own code that the module calls back (a recording host).
class Pause
{
  public:
    Pause();
    ~Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;

  private:
    bool wasArmed;
};

} // namespace allocseam

#endif
