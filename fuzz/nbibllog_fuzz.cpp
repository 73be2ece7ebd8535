// Arbitrary bytes as the first slot of a transaction log file: the header
// check must never crash, and a header it accepts must describe itself the
// same way once rebuilt. The same bytes go through a scramble round trip of
// the record region, and finally become a day's main and complementary
// files: a search over them, an insert and a read must run without crashing,
// and the new record must read back.
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"
#include "temp_dir.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nl = taq::nbibllog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> in(data, size);
    const nl::HeaderInfo h = nl::parse_header(in);
    if (h.state == nl::HeaderState::valid) {
        if (h.record_size == 0 || h.record_size > nl::kMaxRecordSize) std::abort();
        std::tm t{};
        t.tm_mday = 1;
        const auto again = nl::build_header(h.flags, h.nsu_offset, h.index_base, h.record_size, t);
        const nl::HeaderInfo back = nl::parse_header(again);
        if (back.state != nl::HeaderState::valid || back.flags != h.flags || back.index_base != h.index_base ||
            back.record_size != h.record_size)
            std::abort();
    }

    std::vector<std::uint8_t> region(data, data + std::min<std::size_t>(size, 20));
    if (!region.empty() && region[0] >= '0' && region[0] <= '9') {
        auto copy = region;
        nl::scramble_region(copy);
        nl::unscramble_region(copy);
        if (copy != region) std::abort();
    }

    // The bytes as the day's general pair: the first two bytes tell where
    // the main file's bytes end and the complementary file's begin.
    static const testsupport::TempWorkDir work("nbibllog-fuzz", "/tmp");
    std::size_t split = size;
    if (size >= 2) split = 2 + (static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8)) % (size - 1);
    if (split > size) split = size;
    // Whole slots only (past the header): a torn last record costs the
    // reader its 5 x 100 ms retries, and the unit tests cover it.
    auto whole = [](std::span<const std::uint8_t> b, std::size_t slot) {
        return b.size() > slot ? b.first(b.size() - b.size() % slot) : b;
    };
    const std::span<const std::uint8_t> main_bytes = whole(in.first(split), 214);
    const std::span<const std::uint8_t> cmp_bytes = whole(in.subspan(split), 42);
    std::filesystem::remove_all("log");
    std::filesystem::create_directories("log");
    {
        std::ofstream("log/LOG_0307.dat", std::ios::binary)
            .write(reinterpret_cast<const char*>(main_bytes.data()), static_cast<std::streamsize>(main_bytes.size()));
        std::ofstream("log/EXT_0307.052", std::ios::binary)
            .write(reinterpret_cast<const char*>(cmp_bytes.data()), static_cast<std::streamsize>(cmp_bytes.size()));
    }
    qx::ManualClock clock;
    clock.set_local(2026, 3, 7, 10, 0, 0);
    std::unique_ptr<nl::LogDefinition> def;
    if (nl::QX_LogInicializa(clock, def) != QX_OK ||
        nl::QX_LogDefineTipo(def.get(), "dat", 214, "052", 42, 209, [](auto) { return true; }, 52, 57, 20, 0, 0) != QX_OK)
        std::abort();

    // Every record already there, as a search gives them back.
    std::vector<std::uint8_t> rm(214), rc(42);
    nl::LogSearchPtr search;
    if (nl::QX_LogIniciaBusca(def.get(), search, "00001234", "", "", "", true, false) == QX_OK) {
        for (int k = 0; k < 100000; ++k) {
            const QxStatus st = nl::QX_LogLeBusca(search.get(), rm, rc);
            if (st == QX_FINISHED) break;
        }
        (void)nl::QX_LogFinalizaBusca(search);  // ends the search
    }

    // A new pair goes in and reads back.
    std::vector<std::uint8_t> main(214, '7'), cmp(42, 'c');
    std::memset(main.data() + 209, 0, 4);
    char nsu[8] = {};
    nl::LogOutput out[] = {{2, nsu}, {0, nullptr}};
    if (nl::QX_LogInsereCacheV(def.get(), "00001234", "", main, cmp, "", 0, out) == QX_OK) {
        if (nl::QX_LogLeCache(def.get(), "00001234", "", rm, rc, nsu, "") != QX_OK) std::abort();
        // A header that announces a shorter record size keeps only that many bytes.
        const nl::HeaderInfo mh = nl::parse_header(main_bytes);
        const nl::HeaderInfo ch = nl::parse_header(cmp_bytes);
        const bool full = (mh.state != nl::HeaderState::valid || mh.record_size >= 214) &&
                          (ch.state != nl::HeaderState::valid || ch.record_size >= 42);
        if (full && (rm != main || rc != cmp)) std::abort();
    }
    return 0;
}
