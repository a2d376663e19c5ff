// Plays a suspend that freezes a program in the middle of reading the battery: preloaded
// (LD_PRELOAD), it holds the read of BAT0/status while the file that ASLEEP_WHILE names
// exists, having made ASLEEP_WHILE.held to say so, and from then on puts the boot clock
// ahead of the monotonic one by a night, as a resume does.
// It stands in for pread, which a fortified build's headers define inline.
#undef _FORTIFY_SOURCE
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr char batteryStatus[] = "/sys/class/power_supply/BAT0/status";
constexpr time_t night = 8 * 3600;

std::atomic<time_t> slept{0};
std::atomic<int> statusFd{-1};

void sleepThrough(int fd)
{
    const char* flag = std::getenv("ASLEEP_WHILE");
    if (!flag || fd < 0 || fd != statusFd.load() || access(flag, F_OK) != 0)
        return;
    const std::string held = std::string(flag) + ".held";
    close(::creat(held.c_str(), 0644));
    while (access(flag, F_OK) == 0) {
        timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
    slept += night;
}

}  // namespace

extern "C" {

// vornel opens its files with open() and reads them with pread(), which these stand in for.
int open(const char* path, int flags, ...)
{
    static auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    int fd = real(path, flags, mode);
    if (fd >= 0 && std::strcmp(path, batteryStatus) == 0)
        statusFd = fd;
    return fd;
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset)
{
    static auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pread64"));
    sleepThrough(fd);
    return real(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    return pread64(fd, buf, count, offset);
}

int clock_gettime(clockid_t clock, timespec* now)
{
    static auto real = reinterpret_cast<int (*)(clockid_t, timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
    int got = real(clock, now);
    if (got == 0 && clock == CLOCK_BOOTTIME)
        now->tv_sec += slept.load();
    return got;
}
}
