// Preloaded into a program started on what a simulated power cut left: it
// reads the system's boot identity as TAQ_NEWBOOT_ID instead. A real power
// cut is followed by a reboot, and the log trusts what a process of the same
// boot wrote without a flush (the page cache kept it); the simulation drops
// those writes without a reboot, so the program must be shown a new boot.
// Only the opening of the boot identity file is changed; every other call
// goes straight to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kBootIdFile = "/proc/sys/kernel/random/boot_id";

bool is_boot_id(const char* path)
{
    return path != nullptr && std::getenv("TAQ_NEWBOOT_ID") != nullptr && std::strcmp(path, kBootIdFile) == 0;
}

// A descriptor reading the substitute identity and a newline, from its start.
int substitute()
{
    const char* id = std::getenv("TAQ_NEWBOOT_ID");
    const int fd = memfd_create("boot_id", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const std::size_t n = std::strlen(id);
    if (write(fd, id, n) != static_cast<ssize_t>(n) || write(fd, "\n", 1) != 1 || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE* substitute_file()
{
    const int fd = substitute();
    return fd < 0 ? nullptr : fdopen(fd, "r");
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return is_boot_id(path) ? substitute() : real(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    return is_boot_id(path) ? substitute() : real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return is_boot_id(path) ? substitute() : real(dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    return is_boot_id(path) ? substitute_file() : real(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
    return is_boot_id(path) ? substitute_file() : real(path, mode);
}

}  // extern "C"
