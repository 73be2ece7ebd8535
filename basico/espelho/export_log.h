// The mirror and export log: when "GeraEspelhoLog" (section "EspelhoLog" of
// "config/taqel.ini") is set, every record pair the transaction log inserts
// or rewrites is appended as an export record (export_record.h) to the daily
// export file "espelho.log/YYYYMMDD.log" below the base directory, shared by
// every module of the switch. Appends lock the file's first byte, so
// writers of all processes and threads serialise.
//
// An append that fails leaves the file as it was (a partly written record is
// cut off again) and is not retried: the failure and the record go to the
// audit file (kinds 65-70), and the log's own operation stands.
#pragma once

#include "espelho/company_directory.h"
#include "nbibllog/nbibllog.h"
#include "qx_clock.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace taq::espelho {

constexpr const char* kEspelhoContext = "ESPELHO";

// Audit kinds of a lost export record, by failed step.
enum ExportAuditKind : int {
    kAuditExportMessage = 65,   // the message; also the record of a failed open
    kAuditExportLock = 67,
    kAuditExportSize = 68,
    kAuditExportWrite = 69,
    kAuditExportUnlock = 70,
};

// The export file's name: "<dir>/<YYYYMMDD>.<ext>"; ext is "log", or the
// network as "%03d" for networks 112, 125 and 901.
std::string export_file_name(const std::string& dir, const std::string& yyyymmdd, int network);

struct ExportSettings {
    std::string config_dir = "config";       // taqel.ini and the ".cnf" files
    std::string export_dir = "espelho.log";
    std::string root = ".";                  // base directory (product database)
    // Retry counts and pause (open, lock, write).
    int open_attempts = 10;
    int lock_attempts = 300;
    int write_attempts = 100;
    int pause_ms = 50;
};

class ExportLog final : public nbibllog::LogMirror {
public:
    ExportLog(const qx::Clock& clock, ExportSettings settings = {});
    ~ExportLog() override;

    QxStatus group_of(int network, std::string_view company, std::string& group) override;
    QxStatus export_pair(const nbibllog::ExportOperation& op) override;

    // Whether the export is on ("GeraEspelhoLog", read once).
    bool enabled();
    CompanyDirectory& directory() { return directory_; }

    // InsereLogTransferencia: appends a built record to the file.
    QxStatus append(const std::string& path, std::span<const std::uint8_t> record);

private:
    const qx::Clock& clock_;
    ExportSettings settings_;
    CompanyDirectory directory_;
    std::once_flag read_once_;
    bool enabled_ = false;
    nbibllog::OpenFileCache files_;
};

}  // namespace taq::espelho
