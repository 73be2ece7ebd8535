// The tests' writer: changes files below a directory in known ways, some
// synced and some not, then is killed. Built like the project's programs
// (with sanitizers in the test build), so the tests also show the layer
// working under them.
//
//   powercut_writer script DIR     the fixed script below, then SIGKILL itself
//   powercut_writer unsynced DIR   two unsynced writes over s.dat, then SIGKILL
//   powercut_writer append DIR     three threads append 100-byte records to one
//                                  file, each synced, and print each count after
//                                  its sync, until killed
//   powercut_writer relative DIR   move into DIR first, then name files relative
//                                  to it: a synced file, its folder synced
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string dir;

std::string at(const char* rel) { return dir + "/" + rel; }

int open_file(const char* rel, int flags = O_WRONLY | O_CREAT)
{
    const int fd = ::open(at(rel).c_str(), flags, 0644);
    if (fd < 0) {
        std::perror(rel);
        std::exit(1);
    }
    return fd;
}

void put(int fd, const std::string& s)
{
    if (::write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::exit(1);
}

void put_at(int fd, const std::string& s, off_t off)
{
    if (::pwrite(fd, s.data(), s.size(), off) != static_cast<ssize_t>(s.size())) std::exit(1);
}

void sync_fd(int fd)
{
    if (::fsync(fd) != 0) std::exit(1);
}

void sync_dir(const char* rel)
{
    const int fd = ::open(at(rel).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::fsync(fd) != 0) std::exit(1);
    ::close(fd);
}

// A new file with contents, synced or not.
void new_file(const char* rel, const std::string& s, bool synced)
{
    const int fd = open_file(rel, O_WRONLY | O_CREAT | O_TRUNC);
    put(fd, s);
    if (synced) sync_fd(fd);
    ::close(fd);
}

void script()
{
    // Synced data, then an append that is not.
    int fd = open_file("a.dat");
    put(fd, std::string(1000, 'A'));
    sync_fd(fd);
    put(fd, std::string(700, 'B'));
    ::close(fd);

    // Files that were there before: an append synced, a cut not synced, a
    // cut synced, an overwrite not synced, one synced with fdatasync.
    fd = open_file("e.dat", O_WRONLY | O_APPEND);
    put(fd, std::string(300, 'e'));
    sync_fd(fd);
    ::close(fd);
    fd = open_file("f.dat", O_WRONLY);
    if (::ftruncate(fd, 10) != 0) std::exit(1);
    ::close(fd);
    fd = open_file("g.dat", O_WRONLY);
    if (::ftruncate(fd, 5) != 0) std::exit(1);
    sync_fd(fd);
    ::close(fd);
    fd = open_file("j.dat", O_WRONLY);
    put_at(fd, std::string(100, 'x'), 200);
    ::close(fd);
    fd = open_file("k.dat", O_WRONLY);
    put_at(fd, std::string(100, 'y'), 200);
    if (::fdatasync(fd) != 0) std::exit(1);
    ::close(fd);
    // Cut to nothing, then written far in: the start reads zeros.
    fd = open_file("g2.dat", O_WRONLY);
    if (::ftruncate(fd, 0) != 0) std::exit(1);
    put_at(fd, std::string(10, 'w'), 500);
    sync_fd(fd);
    ::close(fd);
    // Written on a descriptor opened O_SYNC: durable without fsync.
    fd = open_file("l.dat", O_WRONLY | O_CREAT | O_SYNC);
    put(fd, "sync");
    ::close(fd);
    // A file replaced by a synced rename.
    new_file("r.tmp", "new", true);
    if (::rename(at("r.tmp").c_str(), at("r.dat").c_str()) != 0) std::exit(1);

    // keep/ is never synced: nothing made or removed in it survives.
    new_file("keep/b.dat", std::string(100, 'b'), true);
    new_file("keep/c.tmp", "published", true);
    if (::rename(at("keep/c.tmp").c_str(), at("keep/c.dat").c_str()) != 0) std::exit(1);
    if (::unlink(at("keep/h.dat").c_str()) != 0) std::exit(1);
    if (::mkdir(at("keep/lost").c_str(), 0755) != 0) std::exit(1);
    new_file("keep/lost/q.dat", "q", true);
    sync_dir("keep/lost");

    // sync/ is synced at the end.
    new_file("sync/d.tmp", "durable", true);
    if (::rename(at("sync/d.tmp").c_str(), at("sync/d.dat").c_str()) != 0) std::exit(1);
    if (::unlink(at("sync/i.dat").c_str()) != 0) std::exit(1);
    new_file("sync/m.dat", "never synced", false);
    FILE* f = std::fopen(at("sync/n.dat").c_str(), "w");
    if (!f || std::fputs("stdio synced", f) < 0 || std::fflush(f) != 0) std::exit(1);
    sync_fd(fileno(f));
    std::fclose(f);
    f = std::fopen(at("sync/p.dat").c_str(), "w");
    if (!f || std::fputs("stdio not synced", f) < 0) std::exit(1);
    std::fclose(f);

    // A new folder synced, and its parent too.
    if (::mkdir(at("newsub").c_str(), 0755) != 0) std::exit(1);
    new_file("newsub/q.dat", "q", true);
    sync_dir("newsub");

    sync_dir("sync");
    sync_dir(".");
}

void unsynced()
{
    const int fd = open_file("s.dat", O_WRONLY);
    put_at(fd, std::string(1300, 'x'), 100);
    put_at(fd, std::string(1500, 'y'), 1400);
}

// Three threads append to one file, each record synced before it is
// announced as "THREAD COUNT".
void append()
{
    const int fd = open_file("log.dat", O_WRONLY | O_CREAT | O_APPEND);
    sync_fd(fd);
    sync_dir(".");
    auto appender = [fd](unsigned thread) {
        for (unsigned n = 1;; ++n) {
            char rec[100];
            std::memset(rec, '.', sizeof rec);
            std::snprintf(rec, sizeof rec, "record %u %08u", thread, n);
            rec[99] = '\n';
            put(fd, std::string(rec, sizeof rec));
            sync_fd(fd);
            std::printf("%u %u\n", thread, n);
            std::fflush(stdout);
        }
    };
    std::thread a(appender, 1), b(appender, 2);
    appender(0);
}

void relative()
{
    if (::chdir(dir.c_str()) != 0) std::exit(1);
    dir = ".";
    new_file("rel.dat", "relative", true);
    sync_dir(".");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: powercut_writer script|unsynced|append|relative DIR\n");
        return 2;
    }
    dir = argv[2];
    const std::string mode = argv[1];
    if (mode == "script") script();
    else if (mode == "unsynced") unsynced();
    else if (mode == "append") append();
    else if (mode == "relative") relative();
    else return 2;
    ::raise(SIGKILL);
    return 1;
}
