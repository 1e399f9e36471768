// For the tests' variant of entropy_win only: its threads are planned
// without a look at the descriptors, a thread for each CPU as wanted, and
// free_descriptors() counts none short. Under Wine with a low `ulimit -n`
// its reads then run short of descriptors, and only their waits for one
// and the helpers' blocks given back to the file's owner keep every line.
#include "entropy_win/os_win32.h"

unsigned win32_file_system::plan_threads(unsigned wanted) { return wanted; }
