// The option scanner of the command line.  Its state is process-wide and is
// never reset, so a second scan continues where the first one stopped.
// It lives in its own namespace so that it never meets the C library's
// scanner of the same name.
#pragma once

namespace kestrane {

extern int optind;    // index of the next argv element, starts at 1
extern int opterr;    // print diagnostics, starts at 1
extern int optopt;    // last option character examined
extern char* optarg;  // argument of the returned option, or none

int getopt(int argc, char* const argv[], const char* options);

// Puts the scanner back to its initial state (tests only).
void getopt_reset_for_tests();

}  // namespace kestrane
