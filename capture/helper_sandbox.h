// What the capture helper may still do once its capture is open: a system call filter that
// leaves it its loop (wait, read the ring and its standard input, write its standard output, ask
// the socket for its counters, close) and ends the process at any other call, after one error
// line that names the call (helper_error.h, kHelperRefusedCallPrefix), so that a library that
// starts making a new call is diagnosed at once. The packet socket
// it holds could send, and opening it needed rights no other program of the user's has; with the
// filter, code that took the helper over can neither send through it, nor make a socket, nor run
// a program.
#pragma once

namespace kelvaro {

// Installs the filter for this process and every thread it may start, and the SIGSYS handler that
// tells a refused call and exits with status 1; there is no way back. `lendPages`: its standard
// output is a pipe lent the output's pages (vmsplice), and asked how much of them was read; a
// helper that writes copies is left neither call. 0 or an errno value (the kernel has no system
// call filters, or refused this one).
int ConfineToCaptureLoop(bool lendPages);

}  // namespace kelvaro
