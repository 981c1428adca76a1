// Giving up a process's rights for good: what the capture helper does once its interface is
// open, and what the process that compiles a filter expression does before it reads a word.
#pragma once

namespace kelvaro {

// Empties the effective, permitted and inheritable capability sets, and the ambient and bounding
// sets as far as this process may, then forbids gaining any back through exec (no_new_privs, which
// also keeps a file's capabilities from being granted). Descriptors opened with the rights keep
// working: the kernel checked the right when each was made. 0 or an errno value.
int DropEveryRight();

}  // namespace kelvaro
