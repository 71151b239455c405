// Opening a file of the work directory so that no symbolic link is followed:
// neither the file itself nor any directory on the way to it may be a link,
// and the resolution never leaves the directory it starts from.
#pragma once

#include <sys/types.h>

// Opens `name` relative to the directory `dir_fd` (AT_FDCWD: the current
// directory, which is the work directory) with open(2)'s flags and mode;
// O_NOFOLLOW and O_CLOEXEC are always added.  Returns the descriptor, or -1
// with errno set: ELOOP when a link was met on the way (a dangling one
// included), EXDEV when the name would leave the directory (an absolute
// name, or ".." above it), otherwise the error of the open itself.  Uses
// openat2 with a resolution confined beneath the directory where the kernel
// has it, and work_file_open_by_walk otherwise.
int work_file_open(int dir_fd, const char* name, int flags, mode_t mode);

// The same promise without openat2: the name is taken one component at a
// time, each directory opened without following a link, and ".." and
// absolute names refused.
int work_file_open_by_walk(int dir_fd, const char* name, int flags, mode_t mode);
