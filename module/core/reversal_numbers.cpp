/*
 * Hands out the NSUs of the day's 0420 reversals and keeps a 32-byte mark file so that a restart
 * does not give a number twice. start() opens the mark and checks its magic, checksum and ranges;
 * only a mark of today restores the first number, the wrapped flag and the next number. next()
 * takes the caller's counter, refuses once a wrapped counter reaches the day's first number, moves
 * the counter on and has write() rewrite the mark before returning. The three share the
 * descriptor, day, first number and wrapped flag; until start() sets a path, write() keeps
 * nothing.
 */
#include "core/reversal_numbers.h"

#include "qx_bytes.h"
#include "qx_file.h"
#include "qx_hash.h"
#include "rot_arqs/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace taq {

namespace {

constexpr const char* kContext = "taqvalmoro";
constexpr char kMagic[8] = {'T', 'Q', 'R', 'E', 'V', '0', '0', '1'};
// Byte offsets in the mark: day at 8, first NSU at 12, next NSU at 16, wrapped flag at 20, and at
// 24 the checksum over bytes 0-23, making 32 bytes in all.
constexpr std::size_t kDay = 8, kFirst = 12, kNext = 16, kWrapped = 20, kCheck = 24, kSize = 32;

std::uint32_t day_of(const std::tm& t)
{
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections; the result is YYYYMMDD as
    // one number, the same form as the mark's day field.
    return static_cast<std::uint32_t>((t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday);
}

// Both ends are inclusive, so 980000 and 999999 are valid numbers.
bool in_range(std::uint32_t n) { return n >= kFirstReversalNsu && n <= kLastReversalNsu; }

}  // namespace

ReversalNumbers::~ReversalNumbers()
{
    if (fd_ >= 0) ::close(fd_);
}

std::uint32_t ReversalNumbers::start(const std::tm& now, const std::string& path)
{
    // The floor moves with the time of start: at 14:30 it is 980000 + 60 * 14 + 30 = 980870, and
    // at 23:59 it is 981439.
    const std::uint32_t floor = kFirstReversalNsu + static_cast<std::uint32_t>(60 * now.tm_hour + now.tm_min);
    // Everything kept from an earlier start is dropped first, so a second call does not carry
    // another day's first number or wrapped flag.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_ = path;
    day_ = first_ = 0;
    wrapped_ = false;
    // With no path nothing is kept: the floor is returned and write() later does nothing.
    if (path_.empty()) return floor;
    if (const auto slash = path_.rfind('/'); slash != std::string::npos)
        (void)qx::make_dirs(path_.substr(0, slash));  // a failure shows at the open
    // O_NOFOLLOW refuses a symbolic link as the last component, O_NONBLOCK keeps the open from
    // waiting on a special file, and the S_ISREG check below refuses anything that is not a
    // regular file.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    // On failure the descriptor is closed and the floor is used; write() tries the open again at
    // the first reversal.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        TQ_TRACE_AUDIT(kContext, "inicializa",
                       "Marca dos NSUs de estorno nao pode ser aberta (" + std::string(std::strerror(errno)) +
                           "): os NSUs de estorno de hoje podem se repetir apos um reinicio. Corrija o arquivo: " +
                           qx::framework_path(path_));
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return floor;
    }
    // A file just created is empty: its parent directory is synced so that the new entry lasts,
    // and the floor is used.
    if (st.st_size == 0) {
        qx::sync_parent_directory(path_);
        return floor;
    }
    std::uint8_t b[kSize] = {};
    const ssize_t n = ::pread(fd_, b, sizeof b, 0);
    // The mark counts as sound only when all 32 bytes were read, the magic matches, the checksum
    // over bytes 0-23 matches, both numbers are within 980000-999999 and the wrapped flag is 0 or
    // 1.
    const bool sound = n == static_cast<ssize_t>(kSize) && std::memcmp(b, kMagic, sizeof kMagic) == 0 &&
                       qx::get_le64(b, kCheck) == qx::fnv1a64(std::span(b, kCheck)) &&
                       in_range(qx::get_le32(b, kFirst)) && in_range(qx::get_le32(b, kNext)) &&
                       qx::get_le32(b, kWrapped) <= 1;
    // A damaged mark leaves the descriptor open and the state zeroed, so the first write()
    // replaces it with a sound mark.
    if (!sound) {
        TQ_TRACE_AUDIT(kContext, "inicializa",
                       "Marca dos NSUs de estorno danificada: os NSUs de estorno de hoje podem se repetir (o "
                       "autorizador pode ignorar um estorno); confira os estornos de hoje. Arquivo: " +
                           qx::framework_path(path_));
        return floor;
    }
    // A mark from another day carries nothing over, and the floor is used.
    if (qx::get_le32(b, kDay) != day_of(now)) return floor;
    day_ = day_of(now);
    first_ = qx::get_le32(b, kFirst);
    wrapped_ = qx::get_le32(b, kWrapped) == 1;
    const std::uint32_t next = qx::get_le32(b, kNext);
    // Past 999999 the day goes on from 980000 below its first number: the
    // floor would lead back into the numbers already given.
    return wrapped_ ? next : std::max(floor, next);
}

// counter belongs to the caller and is moved on here; a value outside 980000-999999, such as 0,
// starts again at 980000.
std::optional<std::uint32_t> ReversalNumbers::next(std::uint32_t& counter, const std::tm& now, qx::SyncGroup* sync)
{
    // A new day has given nothing yet; the counter goes on where it was.
    if (day_of(now) != day_) {
        day_ = day_of(now);
        first_ = 0;
        wrapped_ = false;
    }
    // Cleared on every call so that exhausted() reflects only this call.
    exhausted_ = false;
    const std::uint32_t n = in_range(counter) ? counter : kFirstReversalNsu;
    // Running out is only possible after wrapping: if the day's first number was 981000 and the
    // counter wrapped, reaching 981000 again gives no number. The audit message goes out once per
    // day through exhausted_told_.
    if (first_ != 0 && wrapped_ && n >= first_) {
        exhausted_ = true;
        if (exhausted_told_ != day_) {
            exhausted_told_ = day_;
            TQ_TRACE_AUDIT(kContext, "Estorno",
                           "NSUs de estorno de hoje esgotados (980000-999999 ja usados): os estornos aguardam o "
                           "dia seguinte em suas retentativas (taqretry list); confira o volume de estornos.");
        }
        return std::nullopt;
    }
    // The first number given on a day is recorded; it is the limit after a wrap.
    if (first_ == 0) first_ = n;
    counter = n + 1;
    // Giving 999999 leaves the counter at 1000000, so it goes back to 980000 and the day is marked
    // as wrapped.
    if (counter > kLastReversalNsu) {
        counter = kFirstReversalNsu;
        wrapped_ = true;
    }
    // The mark is written with the counter as the next number before the number is returned; a
    // failed write does not hold the number back.
    write(counter, sync);
    return n;
}

void ReversalNumbers::write(std::uint32_t next, qx::SyncGroup* sync)
{
    if (path_.empty()) return;
    QxStatus s = QX_OK;
    // The descriptor is opened again when start() could not open it.
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd_ < 0) s = qx_status_from_errno(errno);
    }
    if (s == QX_OK) {
        std::uint8_t b[kSize] = {};
        std::memcpy(b, kMagic, sizeof kMagic);
        qx::put_le32(b, kDay, day_);
        qx::put_le32(b, kFirst, first_);
        qx::put_le32(b, kNext, next);
        qx::put_le32(b, kWrapped, wrapped_ ? 1 : 0);
        qx::put_le64(b, kCheck, qx::fnv1a64(std::span(b, kCheck)));
        ssize_t w;
        // The write is retried when a signal interrupts it; a short write counts as QX_EIO.
        do w = ::pwrite(fd_, b, sizeof b, 0);
        while (w < 0 && errno == EINTR);
        if (w != static_cast<ssize_t>(sizeof b)) s = w < 0 ? qx_status_from_errno(errno) : QX_EIO;
    }
    if (s == QX_OK) {
        qx::FileIdentity id;
        // With an enabled sync group and a known file identity, the group is left to make the
        // write last; otherwise the file is flushed at once.
        if (sync != nullptr && sync->enabled() && qx::file_identity(fd_, id) == QX_OK) sync->written(fd_, id);
        else s = qx::flush_to_disk(fd_);
    }
    if (s == QX_OK) {
        write_error_.clear();
        return;
    }
    const std::string why(qx_status_name(s));
    // The same failure is reported only once, until a successful write clears write_error_; a
    // different failure is reported again.
    if (why == write_error_) return;
    write_error_ = why;
    TQ_TRACE_AUDIT(kContext, "Estorno",
                   "Marca dos NSUs de estorno nao gravada (" + why +
                       "): os estornos seguem, mas seus NSUs podem se repetir apos um reinicio. Verifique o disco "
                       "e as permissoes. Arquivo: " + qx::framework_path(path_));
}

}  // namespace taq
