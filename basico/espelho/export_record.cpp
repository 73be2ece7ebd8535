// Writing and reading export records.
#include "espelho/export_record.h"

#include "qx_bytes.h"

#include <algorithm>
#include <cstring>

namespace taq::espelho {

namespace {

// Writes s right-aligned into width bytes, padded on the left with fill;
// a longer text keeps its last width characters.
void put_right(std::uint8_t* p, std::size_t width, std::string_view s, char fill)
{
    if (s.size() > width) s = s.substr(s.size() - width);
    std::memset(p, fill, width - s.size());
    std::memcpy(p + (width - s.size()), s.data(), s.size());
}

bool all_digits(std::span<const std::uint8_t> b)
{
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; });
}

// Why the bytes at p (avail of them) do not start a plausible record
// header; null when they do.
const char* bad_header(const std::uint8_t* p, std::size_t avail)
{
    if (avail < rec::kHeaderSize) return "registro incompleto (cabecalho)";
    const std::size_t len = std::size_t{qx::get_le16(p + rec::kLength)} + 2;
    if (qx::get_le16(p + rec::kLimit) != rec::kDataLimit || qx::get_le16(p + rec::kZero) != 0 ||
        qx::get_le16(p + rec::kOperation) > 1)
        return "cabecalho invalido";
    if (len < rec::kHeaderSize || len > rec::kMaxSize) return "tamanho invalido";
    if (!all_digits({p + rec::kDate, rec::kDateSize}) || !all_digits({p + rec::kNsu, rec::kNsuSize}))
        return "data ou NSU invalidos";
    return nullptr;
}

// Why no sound record starts at pos: its header, its length past the end,
// or what follows it is not a record (a torn record swallowing the start of
// the next one); null when one does.
const char* unsound(std::span<const std::uint8_t> bytes, std::size_t pos)
{
    const std::uint8_t* p = bytes.data() + pos;
    const std::size_t avail = bytes.size() - pos;
    if (const char* why = bad_header(p, avail)) return why;
    const std::size_t len = std::size_t{qx::get_le16(p + rec::kLength)} + 2;
    if (len > avail) return "registro incompleto (dados)";
    if (len < avail && bad_header(p + len, avail - len)) return "registro cortado";
    return nullptr;
}

}  // namespace

std::vector<std::uint8_t> build_export_record(const nbibllog::ExportOperation& op, const std::tm& now,
                                              std::string_view group_or_company)
{
    // Data: the main record, then the complementary ranges, cut at the limit.
    std::vector<std::uint8_t> out(rec::kHeaderSize);
    out.reserve(rec::kMaxSize);
    auto append = [&](std::span<const std::uint8_t> b) {
        const std::size_t room = rec::kMaxSize - out.size();
        const std::size_t n = std::min(room, b.size());
        out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    };
    append(op.main);
    if (!op.complement.empty()) {
        for (const nbibllog::ExportRange& r : op.ranges) {
            if (r.offset < 0 || r.length <= 0) continue;
            const auto off = static_cast<std::size_t>(r.offset);
            if (off >= op.complement.size()) continue;
            append(op.complement.subspan(off, std::min(static_cast<std::size_t>(r.length), op.complement.size() - off)));
        }
    }
    std::uint8_t* p = out.data();
    qx::put_le16(p + rec::kLength, static_cast<std::uint16_t>(out.size() - 2));
    qx::put_le16(p + rec::kLimit, rec::kDataLimit);
    qx::put_le16(p + rec::kOperation, op.insert ? 0 : 1);
    qx::put_le16(p + rec::kZero, 0);
    qx::put_le16(p + rec::kNetwork, static_cast<std::uint16_t>(op.network));
    const int values[rec::kTimeValues] = {now.tm_sec, now.tm_min,  now.tm_hour, now.tm_mday, now.tm_mon,
                                          now.tm_year, now.tm_wday, now.tm_yday, now.tm_isdst};
    for (std::size_t i = 0; i < rec::kTimeValues; ++i)
        qx::put_le32(p + rec::kTime + 4 * i, static_cast<std::uint32_t>(values[i]));
    put_right(p + rec::kDate, rec::kDateSize, op.date, '0');
    put_right(p + rec::kGroup, rec::kGroupSize, group_or_company, '*');
    put_right(p + rec::kNsu, rec::kNsuSize, op.nsu, '0');
    return out;
}

void read_export_records(std::span<const std::uint8_t> bytes, std::vector<ExportRecordView>& records,
                         std::vector<ExportDamage>& damage)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::uint8_t* p = bytes.data() + pos;
        if (const char* why = unsound(bytes, pos)) {
            // Skip to the next place where a sound record starts.
            std::size_t next = pos + 1;
            while (next < bytes.size() && unsound(bytes, next)) ++next;
            damage.push_back({pos, next - pos, why});
            pos = next;
            continue;
        }
        const std::size_t len = std::size_t{qx::get_le16(p + rec::kLength)} + 2;
        ExportRecordView v;
        v.offset = pos;
        v.operation = qx::get_le16(p + rec::kOperation);
        v.network = qx::get_le16(p + rec::kNetwork);
        int* fields[rec::kTimeValues] = {&v.time.tm_sec,  &v.time.tm_min,  &v.time.tm_hour,
                                         &v.time.tm_mday, &v.time.tm_mon,  &v.time.tm_year,
                                         &v.time.tm_wday, &v.time.tm_yday, &v.time.tm_isdst};
        for (std::size_t i = 0; i < rec::kTimeValues; ++i)
            *fields[i] = static_cast<int>(qx::get_le32(p + rec::kTime + 4 * i));
        v.date.assign(reinterpret_cast<const char*>(p + rec::kDate), rec::kDateSize);
        v.group.assign(reinterpret_cast<const char*>(p + rec::kGroup), rec::kGroupSize);
        v.nsu.assign(reinterpret_cast<const char*>(p + rec::kNsu), rec::kNsuSize);
        v.data = bytes.subspan(pos + rec::kData, len - rec::kHeaderSize);
        records.push_back(std::move(v));
        pos += len;
    }
}

}  // namespace taq::espelho
