// For the tests' variant of entropy_win only: no look at the descriptors,
// free_descriptors() counts none short, so the run's plan starts a thread
// for each CPU as wanted. Under Wine with a low `ulimit -n`
// its reads then run short of descriptors, and only their waits for one
// and the helpers' blocks given back to the file's owner keep every line.
#include "entropy_win/os_win32.h"

unsigned win32_file_system::free_descriptors(unsigned at_most) { return at_most; }
