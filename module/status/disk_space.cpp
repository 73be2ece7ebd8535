/*
 * Reads the minimum free space from the ini file as bytes, measures a path's free space with
 * statvfs, and keeps a low flag that switches with a margin, writing one audit trace at each
 * switch. check() measures and hands the figure to check(free), which stores it first, so free()
 * shows the last reading even when the check is off.
 */
#include "status/disk_space.h"

#include "core/module.h"
#include "qx_inifile.h"
#include "rot_arqs/trace.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>

namespace taq::status {

namespace {

constexpr std::uint64_t kMb = 1024 * 1024;

}  // namespace

// Example: 1024 MB gives 1024 * 1048576 = 1073741824 bytes; 0 or a negative figure gives 0, which
// DiskSpaceWatch reads as never low.
std::uint64_t disk_min_free_setting()
{
    const int mb = qx::ini::get_int("config/taqel.ini", "Gravacao", "EspacoLivreMinimoMB", kDefaultDiskMinMb);
    // A negative figure is taken as no check; a huge one is held where the
    // bytes still fit.
    if (mb <= 0) return 0;
    const auto v = static_cast<std::uint64_t>(mb);
    return v > (UINT64_MAX / kMb) ? UINT64_MAX : v * kMb;
}

bool free_bytes(const std::string& path, std::uint64_t& out)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return false;
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize.
    out = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    return true;
}

void DiskSpaceWatch::check()
{
    std::uint64_t f = 0;
    // When statvfs fails nothing changes: free_ and low_ keep their last values.
    if (free_bytes(path_, f)) check(f);
}

void DiskSpaceWatch::check(std::uint64_t free_now)
{
    free_ = free_now;
    if (min_ == 0) return;
    // Back only with a tenth of the minimum (at least 1 MB) to spare.
    const std::uint64_t margin = std::max<std::uint64_t>(min_ / 10, kMb);
    // Between min_ and min_ + margin neither branch runs, so the flag keeps its state.
    if (!low_ && free_now < min_) {
        low_ = true;
        TQ_TRACE_AUDIT(kModuleContext, "DiskSpaceWatch",
                       qx_fmt("ALERTA: espaco livre no disco da base abaixo do minimo: %llu MB livres, minimo %llu MB "
                              "(config/taqel.ini [Gravacao] EspacoLivreMinimoMB)",
                              static_cast<unsigned long long>(free_now / kMb),
                              static_cast<unsigned long long>(min_ / kMb)));
    } else if (low_ && free_now >= min_ + margin) {
        low_ = false;
        TQ_TRACE_AUDIT(kModuleContext, "DiskSpaceWatch",
                       qx_fmt("Espaco livre no disco da base acima do minimo outra vez: %llu MB livres, minimo %llu MB",
                              static_cast<unsigned long long>(free_now / kMb),
                              static_cast<unsigned long long>(min_ / kMb)));
    }
}

}  // namespace taq::status
