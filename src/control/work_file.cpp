// Opening a file of the work directory without following any symbolic link.
#include "work_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// openat2's argument record and flags, spelled out so that the build does
// not depend on the kernel headers of the build machine.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t RESOLVE_NO_MAGICLINKS_FLAG = 0x02;
constexpr uint64_t RESOLVE_NO_SYMLINKS_FLAG = 0x04;
constexpr uint64_t RESOLVE_BENEATH_FLAG = 0x08;
#ifdef SYS_openat2
constexpr long OPENAT2_CALL = SYS_openat2;
#else
constexpr long OPENAT2_CALL = 437;  // the same number on every architecture
#endif

// Closes a descriptor the walk opened (never the caller's).
void close_owned(int fd, int caller_fd) {
    if (fd != caller_fd && fd >= 0) close(fd);
}

}  // namespace

int work_file_open_by_walk(int dir_fd, const char* name, int flags, mode_t mode) {
    if (name[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    if (name[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    int current = dir_fd;
    const char* p = name;
    for (;;) {
        const char* slash = strchr(p, '/');
        if (!slash) break;
        std::string part(p, (size_t)(slash - p));
        p = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            close_owned(current, dir_fd);
            errno = EXDEV;
            return -1;
        }
        int next = openat(current, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        close_owned(current, dir_fd);
        if (next < 0) {
            errno = error;
            return -1;
        }
        struct stat st;
        if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = (fstat(next, &st) == 0 && S_ISLNK(st.st_mode)) ? ELOOP : ENOTDIR;
            close(next);
            errno = error;
            return -1;
        }
        current = next;
    }
    // The last component; a name ending in "/" names the directory itself.
    const char* last = p[0] ? p : ".";
    if (strcmp(last, "..") == 0) {
        close_owned(current, dir_fd);
        errno = EXDEV;
        return -1;
    }
    int fd = openat(current, last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    int error = errno;
    close_owned(current, dir_fd);
    errno = error;
    return fd;
}

int work_file_open(int dir_fd, const char* name, int flags, mode_t mode) {
    OpenHow how;
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)(unsigned)(flags | O_NOFOLLOW | O_CLOEXEC);
    // openat2 refuses a mode without O_CREAT or O_TMPFILE.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? (uint64_t)mode : 0;
    how.resolve = RESOLVE_BENEATH_FLAG | RESOLVE_NO_SYMLINKS_FLAG | RESOLVE_NO_MAGICLINKS_FLAG;
    long fd = -1;
    // EAGAIN: a rename elsewhere raced with the confined resolution.
    for (int attempt = 0; attempt < 8; attempt++) {
        fd = syscall(OPENAT2_CALL, dir_fd, name, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd >= 0) return (int)fd;
    // A kernel without openat2, or a sandbox that forbids it.
    if (errno == ENOSYS || errno == EPERM) return work_file_open_by_walk(dir_fd, name, flags, mode);
    return -1;
}
