// The export record: one transaction-log operation as other systems collect
// it from the daily export file. Records follow one another without
// separator:
//   0   le16  record length minus 2 (66 + data length)
//   2   le16  4096, the data limit
//   4   le16  operation: 0 insert, 1 rewrite
//   6   le16  0
//   8   le16  network number
//   10  9 x le32  local time: seconds, minutes, hours, day of month,
//                 month (0-11), years since 1900, day of week, day of year,
//                 daylight-saving flag
//   46  8     operation date "YYYYMMDD" (right-aligned, '0'-padded)
//   54  8     group code or company code (right-aligned, '*'-padded)
//   62  6     NSU (right-aligned, '0'-padded)
//   68  n     main record, then the export ranges of the complementary
//             record, the whole cut at 4096 bytes
#pragma once

#include "nbibllog/nbibllog.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace taq::espelho {

namespace rec {
constexpr std::size_t kLength = 0;
constexpr std::size_t kLimit = 2;
constexpr std::size_t kOperation = 4;
constexpr std::size_t kZero = 6;
constexpr std::size_t kNetwork = 8;
constexpr std::size_t kTime = 10;
constexpr std::size_t kTimeValues = 9;
constexpr std::size_t kDate = 46;
constexpr std::size_t kDateSize = 8;
constexpr std::size_t kGroup = 54;
constexpr std::size_t kGroupSize = 8;
constexpr std::size_t kNsu = 62;
constexpr std::size_t kNsuSize = 6;
constexpr std::size_t kData = 68;
constexpr std::size_t kHeaderSize = 68;
constexpr std::uint16_t kDataLimit = 4096;
constexpr std::size_t kMaxSize = kHeaderSize + kDataLimit;
}  // namespace rec

// Builds the record of an operation at the local time now, with the
// group-or-company text already chosen.
std::vector<std::uint8_t> build_export_record(const nbibllog::ExportOperation& op, const std::tm& now,
                                              std::string_view group_or_company);

// One record read back from an export file.
struct ExportRecordView {
    std::size_t offset = 0;
    int operation = 0;
    int network = 0;
    std::tm time{};
    std::string date, group, nsu;
    std::span<const std::uint8_t> data;
};

// A stretch of an export file that is not a sound record.
struct ExportDamage {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string reason;
};

// Reads every record of an export file's bytes. A stretch that is not a
// sound record (a torn or damaged write) is reported and skipped up to the
// next place where a sound record starts, so records appended after it are
// still read.
void read_export_records(std::span<const std::uint8_t> bytes, std::vector<ExportRecordView>& records,
                         std::vector<ExportDamage>& damage);

}  // namespace taq::espelho
