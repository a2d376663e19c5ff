#include "procfs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <link.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "readers.h"

// Every vornel executable carries this note, so that a copy is known by what it runs, from
// any path and under any name, and no other program is ever taken for one.
asm(".pushsection .note.vornel, \"a\", @note\n"
    ".balign 4\n"
    ".long 7, 0, 1\n"  // name size (with its NUL), no description, type 1
    ".asciz \"vornel\"\n"
    ".balign 4\n"
    ".popsection\n");

namespace {

constexpr char markName[] = "vornel";
constexpr uint32_t markType = 1;

std::string readLink(const std::string& path)
{
    char buf[4096 + 16];  // a full path plus the kernel's " (deleted)"
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// The blank-separated words of a text.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> found;
    for (std::size_t at = 0;;) {
        at = text.find_first_not_of(" \t\n", at);
        if (at == std::string_view::npos)
            return found;
        std::size_t end = std::min(text.find_first_of(" \t\n", at), text.size());
        found.push_back(text.substr(at, end - at));
        at = end;
    }
}

// A whole word in this base, and nothing else.
template <class Number>
std::optional<Number> number(std::string_view word, int base)
{
    Number value{};
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    if (error != std::errc() || end != word.data() + word.size() || word.empty())
        return std::nullopt;
    return value;
}

// What makes another process a copy of ours, read once from our own.
struct Own {
    std::string mountNamespace = readLink("/proc/self/ns/mnt");
    std::string exeLink = readLink("/proc/self/exe");
    struct stat exe {};
    bool exeKnown = stat("/proc/self/exe", &exe) == 0;
};

bool readAt(int fd, void* into, std::size_t size, uint64_t offset)
{
    return offset <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) &&
           pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// Whether one note segment holds the mark. Notes are padded to the segment's alignment.
bool holdsMark(const char* notes, std::size_t size, std::size_t align)
{
    auto padded = [align](std::size_t n) { return (n + align - 1) / align * align; };
    for (std::size_t at = 0; size - at >= sizeof(ElfW(Nhdr));) {
        ElfW(Nhdr) note;
        std::memcpy(&note, notes + at, sizeof note);
        at += sizeof note;
        if (note.n_namesz > size - at || padded(note.n_namesz) > size - at)
            return false;
        const char* name = notes + at;
        at += padded(note.n_namesz);
        if (note.n_type == markType && note.n_namesz == sizeof markName &&
            std::memcmp(name, markName, sizeof markName) == 0)
            return true;
        if (padded(note.n_descsz) > size - at)
            return false;
        at += padded(note.n_descsz);
    }
    return false;
}

const Own& own()
{
    static const Own self;
    return self;
}

}  // namespace

std::string proc(pid_t pid, const char* entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

namespace {

// The text of this entry of every thread of pid.
std::vector<std::string> ofEveryThread(pid_t pid, const char* entry)
{
    std::vector<std::string> texts;
    DIR* tasks = opendir(proc(pid, "task").c_str());
    if (!tasks)
        return texts;
    while (dirent* task = readdir(tasks))
        if (task->d_name[0] != '.')
            texts.push_back(readText(proc(pid, "task/") + task->d_name + "/" + entry));
    (void)closedir(tasks);
    return texts;
}

}  // namespace

bool ownProc()
{
    return readLink("/proc/self") == std::to_string(getpid());
}

bool isVornelExecutable(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool marked = false;
    ElfW(Ehdr) header;
    constexpr std::size_t mostHeaders = 64, mostNotes = 4096;  // far more than any build has
    if (readAt(fd, &header, sizeof header, 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
        header.e_phentsize == sizeof(ElfW(Phdr)) && header.e_phnum <= mostHeaders) {
        ElfW(Phdr) segments[mostHeaders];
        if (readAt(fd, segments, header.e_phnum * sizeof(ElfW(Phdr)), header.e_phoff)) {
            char notes[mostNotes];
            for (std::size_t i = 0; i < header.e_phnum && !marked; ++i) {
                const ElfW(Phdr)& segment = segments[i];
                if (segment.p_type == PT_NOTE && segment.p_filesz <= sizeof notes &&
                    readAt(fd, notes, segment.p_filesz, segment.p_offset))
                    marked = holdsMark(notes, segment.p_filesz, segment.p_align == 8 ? 8 : 4);
            }
        }
    }
    (void)close(fd);  // read-only
    return marked;
}

bool isOurs(pid_t pid)
{
    struct stat st;
    return stat(proc(pid, "").c_str(), &st) == 0 && st.st_uid == geteuid();
}

void nameThisProcess()
{
    (void)prctl(PR_SET_NAME, processName);  // a name is only a hint for other copies
}

namespace {

// The name the kernel gave a process that ran our own file, whatever it is called.
std::string_view ownFileName()
{
    static const std::string name = [] {
        std::string path = own().exeLink;
        std::string base = path.substr(path.rfind('/') + 1);
        return base.substr(0, 15);  // the kernel keeps 15 bytes of it
    }();
    return name;
}

// Whether a child has ended by `until`; reaped then, with its status.
std::optional<int> endedBy(pid_t child, int pidfd, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        int status = 0;
        pid_t got = waitpid(child, &status, WNOHANG);
        if (got == child)
            return status;
        if (got < 0 && errno != EINTR)
            return std::nullopt;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            (void)poll(&ended, 1, static_cast<int>(left.count()));
        } else {
            timespec nap{0, 5000000};  // no pidfd (kernels before 5.3): look again soon
            (void)nanosleep(&nap, nullptr);
        }
    }
}

// The look at a copy's file, done in a child: a file system that never answers holds the
// child, which is ended, not the start.
Copy lookAtFile(const std::string& exe)
{
    const Own& self = own();
    const pid_t looker = fork();
    if (looker == 0) {
        struct stat st;
        const bool same = self.exeKnown && stat(exe.c_str(), &st) == 0 && st.st_dev == self.exe.st_dev &&
                          st.st_ino == self.exe.st_ino;  // the very file we run: no need to read it
        _exit(same || isVornelExecutable(exe) ? 0 : 1);
    }
    if (looker < 0)
        return Copy::Unknown;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, looker, 0));
    const auto now = std::chrono::steady_clock::now();
    std::optional<int> status = endedBy(looker, pidfd, now + lookInTime);
    if (!status) {
        // Unreaped, its id is still its own. A request the file system has taken already
        // holds it until answered, SIGKILL or not: then it is left, to end on its own.
        (void)kill(looker, SIGKILL);
        (void)endedBy(looker, pidfd, std::chrono::steady_clock::now() + lookInTime);
    }
    if (pidfd >= 0)
        (void)close(pidfd);
    if (!status)
        return Copy::Unknown;
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? Copy::Yes : Copy::No;
}

}  // namespace

std::string_view readStat(pid_t pid, char (&buf)[statSize])
{
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t n = read(fd, buf, sizeof buf);
    (void)close(fd);  // read-only
    return n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : std::string_view{};
}

std::string_view procName(std::string_view statText)
{
    std::size_t open = statText.find('('), close = statText.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return {};
    return statText.substr(open + 1, close - open - 1);
}

bool mayBeCopy(std::string_view name)
{
    return name == processName || (!ownFileName().empty() && name == ownFileName());
}

Copy isOurCopy(pid_t pid, std::string_view name)
{
    if (!isOurs(pid) || readLink(proc(pid, "ns/mnt")) != own().mountNamespace)
        return Copy::No;
    const std::string exe = proc(pid, "exe");
    // At our own path: this program, or an older version that an upgrade has replaced there,
    // perhaps built before the name and the mark.
    if (sameProgram(readLink(exe), own().exeLink))
        return Copy::Yes;
    if (name != processName)
        return Copy::No;
    // Any vornel, from any path, by its mark.
    return lookAtFile(exe);
}

bool sameProgram(const std::string& otherExeLink, const std::string& ownExeLink)
{
    if (otherExeLink.empty() || ownExeLink.empty())
        return false;
    // After an upgrade the running copy's file is gone and the new one sits at its path.
    return otherExeLink == ownExeLink || otherExeLink == ownExeLink + " (deleted)";
}

std::optional<uint64_t> ignoredSignals(std::string_view procStatus)
{
    constexpr std::string_view key = "\nSigIgn:";
    std::size_t at = procStatus.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = procStatus.substr(at + key.size());
    std::vector<std::string_view> value = words(rest.substr(0, rest.find('\n')));
    return value.empty() ? std::nullopt : number<uint64_t>(value[0], 16);
}

std::optional<ProcStat> procStat(std::string_view text)
{
    // The name in parentheses may hold anything, ")" and blanks too: count from its end.
    std::size_t at = text.rfind(')');
    if (at == std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> fields = words(text.substr(at + 1));
    constexpr std::size_t state = 3 - 3, parent = 4 - 3, flags = 9 - 3, started = 22 - 3;  // the third field follows the name
    constexpr uint64_t exitingFlag = 0x4, forkedOnlyFlag = 0x40;  // the kernel's PF_EXITING, PF_FORKNOEXEC
    if (fields.size() <= started || fields[state].size() != 1)
        return std::nullopt;
    std::optional<pid_t> ppid = number<pid_t>(fields[parent], 10);
    std::optional<uint64_t> taskFlags = number<uint64_t>(fields[flags], 10);
    std::optional<uint64_t> ticks = number<uint64_t>(fields[started], 10);
    if (!ppid || !taskFlags || !ticks)
        return std::nullopt;
    return ProcStat{fields[state][0], *ppid, *ticks, (*taskFlags & exitingFlag) != 0, (*taskFlags & forkedOnlyFlag) != 0};
}

std::vector<pid_t> processes()
{
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc");
    if (!dir)
        return found;
    while (dirent* entry = readdir(dir))
        if (std::optional<pid_t> pid = number<pid_t>(entry->d_name, 10); pid && *pid > 0)
            found.push_back(*pid);
    (void)closedir(dir);
    return found;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> found;
    for (const std::string& children : ofEveryThread(pid, "children"))
        for (std::string_view child : words(children))
            if (std::optional<pid_t> id = number<pid_t>(child, 10))
                found.push_back(*id);
    return found;
}

bool stopped(pid_t pid)
{
    for (const std::string& text : ofEveryThread(pid, "stat"))
        if (std::optional<ProcStat> stat = procStat(text); stat && stat->state != 'T')
            return false;
    return true;
}
