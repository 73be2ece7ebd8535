// Damaged installation files, end to end: the real taqvalmoro process and
// the host stand-in on a copy of one installation that has already served
// sales, with one file damaged before the module starts again. Each row of
// the table is one file and one kind of damage with what the module must do:
// start or refuse to start with a message, then approve the next sale with
// an NSU never handed out before, or refuse it with the PDV's text. An NSU is
// never handed out twice, and nothing is reported as success that was not.
#include "msgqueue/msgqueue.h"
#include "rot_arqs/audit_cipher.h"
#include "rot_arqs/audit_reader.h"
#include "prodtaqel/builtin_catalogue.h"
#include "prods/lib_taqprods.h"
#include "prods/prods_schema.h"
#include "tables/sample_installation.h"
#include "tables/table_set.h"
#include "qx_clock.h"
#include "child_process.h"
#include "console_messages.h"
#include "switch_side.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace taq {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ProductDb is damaged while the module runs (every other file before it starts).
enum class File { LogMain, LogExt, NsuMark, LogFolder, AuditKey, CompanyCnf, CompanyTables, Establishments, Retry, AuditFile,
                  CheckFile, NsuCopy, LogAndCopyFolders, ProductDb };
enum class DamageKind { Delete, Zero, Half, Flip, Junk,
                        Foreign, Unwritable };

const char* name_of(File f)
{
    switch (f) {
    case File::LogMain: return "LogMain";
    case File::LogExt: return "LogExt";
    case File::NsuMark: return "NsuMark";
    case File::LogFolder: return "LogFolder";
    case File::AuditKey: return "AuditKey";
    case File::CompanyCnf: return "CompanyCnf";
    case File::CompanyTables: return "CompanyTables";
    case File::Establishments: return "Establishments";
    case File::Retry: return "Retry";
    case File::AuditFile: return "AuditFile";
    case File::CheckFile: return "CheckFile";
    case File::NsuCopy: return "NsuCopy";
    case File::LogAndCopyFolders: return "LogAndCopyFolders";
    case File::ProductDb: return "ProductDb";
    }
    return "?";
}

const char* name_of(DamageKind d)
{
    switch (d) {
    case DamageKind::Delete: return "deleted";
    case DamageKind::Zero: return "emptied";
    case DamageKind::Half: return "cut in half";
    case DamageKind::Flip: return "8 bytes flipped in the middle";
    case DamageKind::Junk: return "first 64 bytes junk";
    case DamageKind::Foreign: return "replaced by the one of another log of the same day";
    case DamageKind::Unwritable: return "replaced by a folder (cannot be written)";
    }
    return "?";
}

// What the module must do once the file is damaged.
struct Expect {
    int exit_code = -1;              // -1: it starts and serves; else it refuses to start with this code
    const char* message = nullptr;   // in an operator message or on the console; nullptr: none asked
    int result = 0;                  // the next sale's reply: result byte
    const char* display = nullptr;   // and display item 'D', trailing blanks ignored
    const char* audited = nullptr;   // in the audit file; nullptr: none asked
};
Expect approved(const char* message = nullptr) { return {-1, message, 0, "Transacao OK"}; }
Expect refused(const char* display, const char* message = nullptr, const char* audited = nullptr)
{
    return {-1, message, 255, display, audited};
}
Expect no_start(const char* message) { return {1, message}; }

struct Row {
    File file;
    DamageKind damage;
    Expect expect;
    const char* fault = nullptr;  // a known fault, not fixed yet: the row is skipped with this reason
};

// Operator texts (the start of each, or a part that only it has).
constexpr const char* kLogDamaged = "danificado";
constexpr const char* kCheckFails = "nao confere com seu valor de verificacao";
constexpr const char* kScanSkipped = "registros nao conferem com seu valor de verificacao e foram deixados como estao";
constexpr const char* kLogEmptied = "sem registros, mas NSUs ate";
constexpr const char* kExtEmptied = "sem registros: os registros complementares";
constexpr const char* kMarkRebuilt = "Arquivo de marca de NSU";
constexpr const char* kFromMarkCopy = "segundo a copia da marca de NSU";
constexpr const char* kKeyMissing = "ausente e ha arquivos cifrados com ela";
constexpr const char* kKeyShort = "invalida (nao tem 32 bytes)";
constexpr const char* kKeyWrong = "nao decifra os arquivos da instalacao";
constexpr const char* kRetryDeleted = "Estorno nao mais devido por ninguem (retentativa apagada)";
constexpr const char* kRetryDamaged = "Estorno nao mais devido por ninguem (retentativa danificada";
constexpr const char* kNoConf = "Nao existe conf.";
constexpr const char* kCnfMissing = "restaurar o arquivo de configuracao da empresa; arquivo nao existe: config/EMPRESA1.cnf";
constexpr const char* kCnfDamaged = "restaurar o arquivo de configuracao da empresa; tamanho ou conteudo invalido: "
                                    "config/EMPRESA1.cnf";
constexpr const char* kCnfRefused = "Empresa EMPRESA1: arquivo de configuracao recusado, campo versao";
constexpr const char* kEstablishmentsMissing = "codigo de estabelecimento com a ferramenta de configuracao; arquivo nao "
                                               "existe: config/valmoro.ini";
constexpr const char* kEstablishmentsDamaged = "sem CodigoEstabelecimento da empresa (nao configurada ou arquivo "
                                               "danificado): config/valmoro.ini";
constexpr const char* kNotOpened = "Cod.estab inval.";  // the company's opening could not be logged
constexpr const char* kNoTables = "Cartao nao config.";
constexpr const char* kAuditSetAside = "posto de lado, intacto";
constexpr const char* kCheckLost = "sao tratados como danificados";
constexpr const char* kCheckMissing = "sem valor de verificacao";
constexpr const char* kCheckForeign = "danificado ou de outro arquivo de log";
constexpr const char* kCheckNotKept = "Nao foi possivel gravar o arquivo de verificacao";
constexpr const char* kMarkNotKept = "Nao foi possivel gravar o arquivo de marca de NSU";
constexpr const char* kCopyNotKept = "Nao foi possivel gravar a copia da marca de NSU";
constexpr const char* kFromAudit = "segundo os arquivos de audit do dia";
constexpr const char* kProductsLost = "Base de produtos nao disponivel";
constexpr const char* kProductsBack = "Base de produtos disponivel novamente";
constexpr const char* kRangesKept = "Bins da empresa [EMPRESA1] nao gravados na base de produtos (indisponivel)";

const std::vector<Row>& table()
{
    static const std::vector<Row> rows = {
        // The day's transaction log. A file that lost all its records goes on
        // above the NSUs already issued; a cut or altered one is refused for
        // inserts, so the company's opening cannot be logged, and is left as
        // it is for analysis.
        {File::LogMain, DamageKind::Delete, approved(kLogEmptied)},
        {File::LogMain, DamageKind::Zero, approved(kLogEmptied)},
        // Cut inside a record while the module was stopped: the partial
        // record is taken for an interrupted write (the NSU mark cannot show
        // that whole records went with it), discarded with an alert, and the
        // log goes on above every NSU issued.
        {File::LogMain, DamageKind::Half, approved("o ultimo registro estava incompleto")},
        // Bytes changed inside a record: it fails its check value, is
        // reported and left as it is (the start-up scan neither closes nor
        // reverses it), and the day goes on.
        {File::LogMain, DamageKind::Flip, {-1, kCheckFails, 0, "Transacao OK", kScanSkipped}},
        {File::LogMain, DamageKind::Junk, refused(kNotOpened, kLogDamaged)},
        {File::LogExt, DamageKind::Delete, approved(kExtEmptied)},
        {File::LogExt, DamageKind::Zero, approved(kExtEmptied)},
        {File::LogExt, DamageKind::Half, refused(kNotOpened, kLogDamaged)},
        {File::LogExt, DamageKind::Flip, {-1, kCheckFails, 0, "Transacao OK", kScanSkipped}},
        {File::LogExt, DamageKind::Junk, refused(kNotOpened, kLogDamaged)},
        // The NSU mark beside it: rebuilt from the intact log (a missing or
        // empty mark holds nothing to lose).
        {File::NsuMark, DamageKind::Delete, approved()},
        {File::NsuMark, DamageKind::Zero, approved()},
        {File::NsuMark, DamageKind::Half, approved(kMarkRebuilt)},
        {File::NsuMark, DamageKind::Flip, approved(kMarkRebuilt)},
        {File::NsuMark, DamageKind::Junk, approved(kMarkRebuilt)},
        // The whole log folder lost (the day's file, its complementary file
        // and its mark together): the copy of the mark kept outside it
        // carries the day on above every NSU issued.
        {File::LogFolder, DamageKind::Delete, approved(kFromMarkCopy)},
        // The installation key: never replaced, and never used when it does
        // not decipher the audit files (the pending reversals would be set
        // aside as unreadable).
        {File::AuditKey, DamageKind::Delete, no_start(kKeyMissing)},
        {File::AuditKey, DamageKind::Zero, no_start(kKeyShort)},
        {File::AuditKey, DamageKind::Half, no_start(kKeyShort)},
        {File::AuditKey, DamageKind::Flip, no_start(kKeyWrong)},
        {File::AuditKey, DamageKind::Junk, no_start(kKeyWrong)},
        // The company file. The flipped bytes fall inside a receipt header
        // line, where every byte from 0x20 up is valid text and the file has
        // no check value: nothing can tell.
        {File::CompanyCnf, DamageKind::Delete, refused(kNoConf, kCnfMissing, "Falha ao ler arquivo de configuracao")},
        {File::CompanyCnf, DamageKind::Zero, refused(kNoConf, kCnfDamaged, "Falha ao ler arquivo de configuracao")},
        {File::CompanyCnf, DamageKind::Half, refused(kNoConf, kCnfDamaged, "Falha ao ler arquivo de configuracao")},
        {File::CompanyCnf, DamageKind::Flip, approved()},
        {File::CompanyCnf, DamageKind::Junk, refused(kNoConf, kCnfRefused, "campo versao (offset 0)")},
        // The company's tables (integrity value "ht"): without its tables the
        // company's cards are not recognised.
        {File::CompanyTables, DamageKind::Delete, refused(kNoTables, "Nao existe arquivo de configuracao")},
        {File::CompanyTables, DamageKind::Zero, refused(kNoTables, "Erro: Hash inexistente")},
        {File::CompanyTables, DamageKind::Half, refused(kNoTables, "Erro: Hash divergente do arquivo")},
        {File::CompanyTables, DamageKind::Flip, refused(kNoTables, "Erro: Hash divergente do arquivo")},
        {File::CompanyTables, DamageKind::Junk, refused(kNoTables, "Erro: Hash inexistente")},
        // The establishment codes ([EMPRESA1] first, then [EMPRESA2]: a cut in
        // half or a flip in the middle hits EMPRESA2's section only).
        {File::Establishments, DamageKind::Delete, refused(kNoConf, kEstablishmentsMissing)},
        {File::Establishments, DamageKind::Zero, refused(kNoConf, kEstablishmentsDamaged)},
        {File::Establishments, DamageKind::Half, approved()},
        {File::Establishments, DamageKind::Flip, approved()},
        {File::Establishments, DamageKind::Junk, refused(kNoConf, kEstablishmentsDamaged)},
        // A pending reversal: a damaged file is set aside and told, never
        // dropped or applied; a deleted one leaves no trace to tell.
        {File::Retry, DamageKind::Delete, approved(kRetryDeleted)},
        {File::Retry, DamageKind::Zero, approved(kRetryDamaged)},
        {File::Retry, DamageKind::Half, approved(kRetryDamaged)},
        {File::Retry, DamageKind::Flip, approved(kRetryDamaged)},
        {File::Retry, DamageKind::Junk, approved(kRetryDamaged)},
        // The audit file of this minute (a quick restart appends to it): the
        // records of the new start stay readable whatever the file held. A
        // file whose records do not walk to its end is set aside intact and
        // the start's records go to a new file under its name (a cut in half
        // that happens to fall between two records leaves a sound file).
        {File::AuditFile, DamageKind::Delete, approved()},
        {File::AuditFile, DamageKind::Zero, approved()},
        {File::AuditFile, DamageKind::Half, approved()},
        {File::AuditFile, DamageKind::Flip, approved()},
        {File::AuditFile, DamageKind::Junk, approved(kAuditSetAside)},
        // The check file beside the day's log. The log promised check values
        // for every record (its NSU mark says so): a check file deleted or
        // cut leaves records without them, which are damaged (the scan
        // leaves them as they are) while the day goes on. One of another log
        // holds nothing to trust: the records are read unchecked (the scan
        // still closes or reverses them) and it starts anew. One that cannot
        // be written refuses the log's writes at once, told once.
        {File::CheckFile, DamageKind::Delete, {-1, kCheckLost, 0, "Transacao OK", kScanSkipped}},
        {File::CheckFile, DamageKind::Half, {-1, kCheckMissing, 0, "Transacao OK", kScanSkipped}},
        {File::CheckFile, DamageKind::Foreign, approved(kCheckForeign)},
        {File::CheckFile, DamageKind::Unwritable, refused(kNotOpened, kCheckNotKept)},
        // The NSU mark that cannot be written refuses inserts; its copy
        // outside the log folder lost or unwritable: the mark beside the log
        // still holds.
        {File::NsuMark, DamageKind::Unwritable, refused(kNotOpened, kMarkNotKept)},
        {File::NsuCopy, DamageKind::Delete, approved()},
        {File::NsuCopy, DamageKind::Junk, approved()},
        {File::NsuCopy, DamageKind::Unwritable, approved(kCopyNotKept)},
        // The log folder and the folder of the copies lost together: the
        // day's audit files still name the reservations of the NSU mark.
        {File::LogAndCopyFolders, DamageKind::Delete, approved(kFromAudit)},
        // The switch's product database, damaged while the module runs after
        // the opening wrote the company's ranges into it: noticed within the
        // module's 5 s check and told once, never written again, the forced
        // load's ranges kept for it (the load itself succeeded: "Carga OK",
        // as without a database); a restored file gets them and the sale is
        // approved from the built-in catalogue meanwhile.
        {File::ProductDb, DamageKind::Delete, {-1, kProductsLost, 0, "Transacao OK", kRangesKept}},
        {File::ProductDb, DamageKind::Zero, {-1, kProductsLost, 0, "Transacao OK", kRangesKept}},
        {File::ProductDb, DamageKind::Half, {-1, kProductsLost, 0, "Transacao OK", kRangesKept}},
        {File::ProductDb, DamageKind::Flip, {-1, kProductsLost, 0, "Transacao OK", kRangesKept}},
        {File::ProductDb, DamageKind::Junk, {-1, kProductsLost, 0, "Transacao OK", kRangesKept}},
    };
    return rows;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Applies the damage; the file's bytes afterwards (empty when deleted).
std::string damage_file(const std::string& path, DamageKind d)
{
    if (fs::is_directory(path)) {
        fs::remove_all(path);   // only deleted
        return {};
    }
    std::string b = read_file(path);
    switch (d) {
    case DamageKind::Delete: fs::remove(path); return {};
    case DamageKind::Zero: b.clear(); break;
    case DamageKind::Half: b.resize(b.size() / 2); break;
    case DamageKind::Flip:
        for (std::size_t i = b.size() / 2 >= 4 ? b.size() / 2 - 4 : 0, n = 0; i < b.size() && n < 8; ++i, ++n)
            b[i] = static_cast<char>(~static_cast<unsigned char>(b[i]));
        break;
    case DamageKind::Junk: {
        std::uint32_t x = 0x9E3779B9u;
        for (std::size_t i = 0; i < b.size() && i < 64; ++i) {
            x = x * 1664525u + 1013904223u;
            b[i] = static_cast<char>(x >> 24);
        }
        break;
    }
    case DamageKind::Foreign:
        // A check file of another log of the same day and kind differs from
        // this one's only in its identity (bytes 8-15) and its entries.
        for (std::size_t i = 8; i < 16 && i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
        for (std::size_t i = 32; i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ 0x33);
        break;
    case DamageKind::Unwritable:
        fs::remove(path);
        fs::create_directory(path);
        return {};
    }
    write_file(path, b);
    return b;
}

// Copies the regular files and folders of an installation (sockets of an
// earlier run are left out).
void copy_installation(const fs::path& from, const fs::path& to)
{
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(e.path(), from);
        if (e.is_directory()) fs::create_directories(target);
        else if (e.is_regular_file()) fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
    }
}

std::vector<std::string> files_in(const std::string& dir, const std::string& extension)
{
    std::vector<std::string> out;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file() && e.path().extension() == extension) out.push_back(e.path().filename());
    return out;
}

// The NSUs of the openings and sales the host stand-in received, in order,
// from its output ("host: 0200 NSU 130002 -> 0210").
std::vector<std::string> host_nsus(const std::string& output)
{
    static const std::regex line("host: 0[28]00 NSU ([0-9]{6})");
    std::vector<std::string> out;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

std::string trimmed(std::string s)
{
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// One installation served by the module and the host stand-in, with the
// test playing the switch's PDV side. The installation is the working
// directory while the object lives.
class Installation {
public:
    explicit Installation(const std::string& base) : base_(base), cd_(base) {}
    ~Installation()
    {
        stop_module();
        stop_host();
        QX_MsgQueueClose(&request_);
        QX_MsgQueueClose(&reply_);
    }

    // The switch's reply queue; the module waits for it at start.
    bool serve_replies() { return QX_MsgQueueCreate(&reply_, "Taqel/queues/pdvrd.1g", 0x41) == QX_OK; }

    void start_host(const std::vector<std::string>& options, const std::string& output)
    {
        std::vector<std::string> args = {TAQHOST_BIN, "--base", base_};
        args.insert(args.end(), options.begin(), options.end());
        host_ = testsupport::spawn_program(args, "", base_, output);
        wait_for_socket("mailslot/Taqel/Drivers/TX-1g");
    }
    void stop_host()
    {
        if (host_ > 0) (void)testsupport::stop_program(host_);
        host_ = -1;
    }

    // Starts the module with its console in output. True once it serves
    // (it announced itself on the reply queue and its host queue is up);
    // false when it ended first, its exit code in exit_code.
    bool start_module(const std::string& output, int& exit_code)
    {
        module_ = testsupport::spawn_program({TAQVALMORO_BIN}, base_, base_, output);
        exit_code = -1;
        for (int i = 0; i < 400; ++i) {
            int st = 0;
            if (::waitpid(module_, &st, WNOHANG) == module_) {
                module_ = -1;
                exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                return false;
            }
            if (readable(25)) break;
        }
        std::uint8_t b[16];
        std::uint32_t n = 0;
        if (QX_MsgQueueRead(reply_, b, sizeof b, &n) != QX_NEGREQUEST) return false;
        for (int i = 0; i < 100 && QX_MsgQueueOpen(&request_, "Taqel/queues/pdvwr.1g", 0x41) != QX_OK; ++i)
            std::this_thread::sleep_for(milliseconds(50));
        wait_for_socket("mailslot/Taqel/Drivers/RX-1g");
        return request_ != nullptr;
    }
    // SIGTERM; the module's exit code.
    int stop_module()
    {
        if (module_ <= 0) return -1;
        const int rc = testsupport::stop_program(module_);
        module_ = -1;
        QX_MsgQueueClose(&request_);
        return rc;
    }

    // A PDV request of EMPRESA1's terminal and its reply, if one comes.
    std::optional<standin::PdvReply> ask(std::uint8_t type, std::uint8_t subtype, const std::vector<std::string>& fields,
                                         std::uint8_t sequence, int wait_ms)
    {
        std::optional<PdvRequest> r = standin::build_request(fields, type, subtype, "TERM0001", "EMPRESA1", sequence);
        if (!r || QX_MsgQueueWrite(request_, r->data.data(), r->length) != QX_OK) return std::nullopt;
        return next_reply(wait_ms);
    }
    // The next reply to the terminal, if one comes.
    std::optional<standin::PdvReply> next_reply(int wait_ms)
    {
        // The BIN lists the module sends the switch's PDV manager when it
        // loads a company's tables are not replies to the terminal.
        for (;;) {
            if (wait_ms == 0 || !readable(wait_ms)) return std::nullopt;
            std::vector<std::uint8_t> b(20000);
            std::uint32_t n = 0;
            if (QX_MsgQueueRead(reply_, b.data(), std::uint32_t(b.size()), &n) != QX_OK) return std::nullopt;
            // (The frame starts with the 2-byte prefix of the reply queue.)
            if (n > 2 && standin::is_bin_list(b.data() + 2, n - 2)) continue;
            return standin::parse_reply(b.data(), n);
        }
    }
    // A card-read sale of 1,50 in one installment.
    std::optional<standin::PdvReply> sale(std::uint8_t sequence)
    {
        return ask(1, 56, {"1", "3", "4111111111111111=28121011234", "150", "1", "", "", "", "", ""}, sequence, 8000);
    }

private:
    static void wait_for_socket(const std::string& path)
    {
        for (int i = 0; i < 200 && !fs::is_socket(path); ++i) std::this_thread::sleep_for(milliseconds(25));
    }
    bool readable(int ms)
    {
        pollfd p{QX_MsgQueueNativeHandle(reply_), POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

    std::string base_;
    testsupport::ScopedChdir cd_;
    pid_t host_ = -1, module_ = -1;
    QX_MSGQUEUE reply_ = nullptr, request_ = nullptr;
};

// Waits until the text shows up in a file (an output of a stand-in).
bool wait_for_text(const std::string& path, const std::string& text, int ms)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// The installation every row starts from, made once: sample companies, a
// sale confirmed, a sale not confirmed whose reversal the host left
// unanswered (its retry file stays), another sale confirmed, then the module
// stopped.
struct Served {
    testsupport::TempDir dir;
    std::set<std::string> nsus;  // every NSU the host received
    std::string mmdd;            // the day of the log
    std::string retry;           // the pending retry file
    std::string failure;         // why it could not be made
};

std::unique_ptr<Served> serve_installation()
{
    auto s = std::make_unique<Served>();
    auto fail = [&](const std::string& why) {
        s->failure = why;
        return std::move(s);
    };
    qx::SystemClock clock;
    for (const auto& c : sample::default_companies())
        if (sample::add_company(s->dir.path(), c, clock.local(), true) != QX_OK) return fail("sample installation");
    s->dir.write("config/audit.ini", "[Geral]\r\nEstadoPadraoAudit=1\r\n");
    const std::string host_out = s->dir.file("host.out");
    {
        Installation in(s->dir.path());
        int exit_code = -1;
        if (!in.serve_replies()) return fail("reply queue");
        in.start_host({"--silent-reversals"}, host_out);
        if (!in.start_module(s->dir.file("module.out"), exit_code)) return fail("module start");
        std::string z[3];
        for (int i = 0; i < 3; ++i) {
            std::optional<standin::PdvReply> r = in.sale(std::uint8_t(77 + i));
            if (!r || r->result != 0 || r->item('Z').value_or("").size() < 10)
                return fail("sale " + std::to_string(i) + " not approved: " + (r ? std::to_string(r->result) + " " + r->item('D').value_or("-") : "no reply"));
            z[i] = r->item('Z')->substr(0, 10);
            const bool confirm = i != 2;
            (void)in.ask(confirm ? 128 : 129, 0, {z[i]}, std::uint8_t(77 + i), 0);
            // The confirmation (0202) or the reversal (0420, its own trace
            // number) reached the host.
            if (!wait_for_text(host_out, confirm ? "0202 NSU " + z[i].substr(4) : std::string("0420 NSU "), 5000))
                return fail("no " + std::string(confirm ? "confirmation" : "reversal") + " for " + z[i] + " in:\n" +
                            read_file(host_out));
        }
        s->mmdd = z[0].substr(0, 4);
        s->retry = "EMPRESA1_" + z[2].substr(4) + "_" + s->mmdd + ".mr";
        if (!fs::exists(s->dir.file("tmp/052/retry/" + s->retry))) return fail("no retry file " + s->retry);
        if (in.stop_module() != 0) return fail("module stop");
    }
    for (const std::string& n : host_nsus(read_file(host_out))) s->nsus.insert(n);
    if (s->nsus.size() != 4) return fail("the host saw " + std::to_string(s->nsus.size()) + " NSUs, not 4");
    fs::remove(host_out);
    fs::remove(s->dir.file("module.out"));
    for (const std::string& m : files_in(s->dir.file("tmp"), ".msg")) fs::remove(s->dir.file("tmp/" + m));
    return s;
}

// The path of the file a row damages, relative to the installation.
std::string file_of(const Served& s, File f)
{
    switch (f) {
    case File::LogMain: return "log/LOG_" + s.mmdd + ".dat";
    case File::LogExt: return "log/EXT_" + s.mmdd + ".052";
    case File::NsuMark: return "log/LOG_" + s.mmdd + ".dat.nsu";
    case File::LogFolder: return "log";
    case File::AuditKey: return "config/audit.key";
    case File::CompanyCnf: return "config/EMPRESA1.cnf";
    case File::CompanyTables: return "config/valmoro/EMPRESA1/valmoro.ini";
    case File::Establishments: return "config/valmoro.ini";
    case File::Retry: return "tmp/052/retry/" + s.retry;
    case File::AuditFile: {
        std::vector<std::string> a = files_in(s.dir.file("audit"), ".052");
        return a.size() == 1 ? "audit/" + a.front() : std::string();
    }
    case File::CheckFile: return "log/LOG_" + s.mmdd + ".dat.chk";
    case File::NsuCopy: return "log-nsu/LOG_" + s.mmdd + ".dat.nsu";
    case File::LogAndCopyFolders: return "log";
    case File::ProductDb: return "config/prods/prods.db";
    }
    return {};
}

// The names of the audit files the module opens at a start now or within
// the next minute.
std::vector<std::string> audit_names_of_this_minute()
{
    std::vector<std::string> out;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t : {now, now + 60}) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[32];
        std::strftime(name, sizeof name, "%m%d%H%M.052", &tm);
        out.push_back(name);
    }
    return out;
}

// The texts of the readable audit records of the installation.
std::string audit_texts(const std::string& base)
{
    std::string out;
    AuditKey key;
    if (AuditKey::load(base + "/config/audit.key", key) != QX_OK) return out;
    for (const std::string& name : files_in(base + "/audit", ".052")) {
        AuditReader reader(key);
        if (reader.open(base + "/audit/" + name) != QX_OK) continue;
        AuditRecord rec;
        while (reader.next(rec) == AuditReadResult::Record)
            if (rec.kind == 0) out += rec.text() + "\n";
    }
    return out;
}

// The company's ranges in the product database; empty when it cannot be read.
std::vector<std::string> company_ranges(const std::string& path)
{
    std::vector<std::string> ranges;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT Bin_inferior || '-' || Bin_superior FROM EMPRESA_IF_BIN "
                                   "WHERE Cod_Empresa = 'EMPRESA1' ORDER BY 1", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                ranges.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ranges;
}

// How many operator messages waiting in the installation hold the text.
int told_count(const std::string& base, const std::string& text)
{
    std::vector<std::string> problems;
    int n = 0;
    for (const auto& m : standin::read_operator_messages(base + "/tmp", problems))
        if (m.text.find(text) != std::string::npos) ++n;
    return n;
}

bool within(int seconds, const std::function<bool()>& done)
{
    for (int i = 0; i < seconds * 10 && !done(); ++i) std::this_thread::sleep_for(milliseconds(100));
    return done();
}

// The product database damaged while the module runs: the first sale opens
// the company and writes its ranges, then the file is damaged; the module
// notices within its 5 s check, a forced load keeps its ranges for the
// database, a later check does not write into the damaged file, and a
// restored file gets the ranges.
void damage_products_while_running(Installation& in, const std::string& base, DamageKind d)
{
    const std::string path = prods::database_path(base);
    std::optional<standin::PdvReply> r = in.sale(89);
    if (r && trimmed(r->item('D').value_or("")) == "Aguarde processamento") r = in.next_reply(15000);  // the tables came
    ASSERT_TRUE(r && r->result == 0) << "the opening's sale";
    ASSERT_TRUE(within(10, [&] { return !company_ranges(path).empty(); })) << "the opening's ranges";

    const auto damaged_at = std::chrono::steady_clock::now();
    const std::string damaged = damage_file(path, d);
    EXPECT_TRUE(within(8, [&] { return told_count(base, kProductsLost) > 0; })) << "noticed";
    EXPECT_LE(std::chrono::steady_clock::now() - damaged_at, std::chrono::milliseconds(6500))
        << "within the check period";

    r = in.ask(1, 240, {"31"}, 91, 15000);  // a forced load: "Aguarde processamento", then its outcome
    ASSERT_TRUE(r) << "the forced load's first answer";
    r = in.next_reply(20000);
    ASSERT_TRUE(r) << "the forced load's outcome";
    EXPECT_EQ(0, r->result);
    EXPECT_EQ("Carga OK", trimmed(r->item('D').value_or("-")));
    // A check of the module meets the damaged file again.
    std::this_thread::sleep_for(milliseconds(5500));
    EXPECT_EQ(d != DamageKind::Delete, fs::exists(path));
    EXPECT_TRUE(damaged == read_file(path)) << "the damaged file was written: " << damaged.size() << " bytes became "
                                            << read_file(path).size();
    EXPECT_EQ(1, told_count(base, kProductsLost)) << "told once";

    // The operator restores the file (with no journal of the damaged one).
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    std::string error;
    ASSERT_EQ(SQLITE_OK, prods::create_database(path, prodtaqel::catalogue_seed(52), &error)) << error;
    EXPECT_TRUE(within(12, [&] { return !company_ranges(path).empty(); })) << "the kept ranges reach the restored file";
    EXPECT_EQ(1, told_count(base, kProductsBack));
}

class Damage : public ::testing::Test {
public:
    static void SetUpTestSuite() { served_ = serve_installation().release(); }
    static void TearDownTestSuite()
    {
        delete served_;
        served_ = nullptr;
    }

protected:
    // The rows of the table for these files; the rows of known faults are
    // named in a skip at the end.
    void run_rows(std::initializer_list<File> files)
    {
        ASSERT_NE(nullptr, served_);
        ASSERT_EQ("", served_->failure);
        std::string faults;
        for (const Row& row : table()) {
            if (std::find(files.begin(), files.end(), row.file) == files.end()) continue;
            const std::string name = std::string(name_of(row.file)) + " " + name_of(row.damage);
            if (row.fault) {
                faults += "\n  " + name + ": " + row.fault;
                continue;
            }
            SCOPED_TRACE(name);
            run_row(row);
        }
        if (!faults.empty()) GTEST_SKIP() << "rows of known faults not run:" << faults;
    }
    void run_row(const Row& row);

    static Served* served_;
};
Served* Damage::served_ = nullptr;

void Damage::run_row(const Row& row)
{
    const Served& s = *served_;
    const Expect& want = row.expect;
    testsupport::TempDir base;
    copy_installation(s.dir.path(), base.path());
    const std::string rel = file_of(s, row.file);
    ASSERT_FALSE(rel.empty());
    std::string damaged;
    const bool while_running = row.file == File::ProductDb;
    std::vector<std::string> host_options;
    if (while_running) {
        // A product database the opening writes the company's ranges into,
        // and a host that serves tables for a forced load.
        std::string error;
        ASSERT_EQ(SQLITE_OK, prods::create_database(base.file(rel), prodtaqel::catalogue_seed(52), &error)) << error;
        ASSERT_EQ(QX_OK, tableset::write_file(base.file("tables.txt"), tableset::sample()));
        host_options = {"--announce-tables", "--tables", base.file("tables.txt")};
    } else {
        ASSERT_TRUE(fs::exists(base.file(rel))) << rel;
        damaged = damage_file(base.file(rel), row.damage);
        if (row.file == File::LogAndCopyFolders) fs::remove_all(base.file("log-nsu"));
    }
    if (row.file == File::AuditFile && row.damage != DamageKind::Delete) {
        // The module appends to the file of its start's minute. (The copies'
        // own records do not decipher under their new names; only those of
        // the new start are looked for.)
        for (const std::string& name : audit_names_of_this_minute())
            if (!fs::exists(base.file("audit/" + name))) fs::copy_file(base.file(rel), base.file("audit/" + name));
    }

    testsupport::TempDir outputs;
    const std::string host_out = outputs.file("host.out");
    Installation in(base.path());
    ASSERT_TRUE(in.serve_replies());
    in.start_host(host_options, host_out);
    int exit_code = -1;
    const bool started = in.start_module(base.file("module.out"), exit_code);
    std::optional<standin::PdvReply> reply;
    if (started) {
        if (while_running) damage_products_while_running(in, base.path(), row.damage);
        reply = in.sale(90);
        EXPECT_EQ(0, in.stop_module()) << "a clean stop";
    }
    in.stop_host();

    std::string told = read_file(base.file("module.out"));
    std::vector<std::string> problems;
    for (const auto& m : standin::read_operator_messages(base.file("tmp"), problems)) told += "\n" + m.text;

    if (want.exit_code >= 0) {
        EXPECT_FALSE(started) << "a start on the damaged file";
        EXPECT_EQ(want.exit_code, exit_code);
    } else {
        ASSERT_TRUE(started) << "exit code " << exit_code << "; told:\n" << told;
        ASSERT_TRUE(reply) << "no reply to the sale; told:\n" << told;
        EXPECT_EQ(want.result, reply->result) << told;
        EXPECT_EQ(want.display, trimmed(reply->item('D').value_or("-"))) << told;
    }
    if (want.message) EXPECT_NE(std::string::npos, told.find(want.message)) << "told:\n" << told;
    const std::string audited = audit_texts(base.path());
    if (want.audited) EXPECT_NE(std::string::npos, audited.find(want.audited)) << "audited:\n" << audited;

    // No NSU twice: every opening and sale the host received after the
    // damage has an NSU of its own, and an approval names one of them.
    const std::vector<std::string> after = host_nsus(read_file(host_out));
    std::set<std::string> seen = s.nsus;
    for (const std::string& n : after) EXPECT_TRUE(seen.insert(n).second) << "NSU " << n << " issued again";
    if (row.file == File::LogAndCopyFolders)
        for (const std::string& n : after) EXPECT_GT(n, *s.nsus.rbegin()) << "NSU " << n << " below one issued";
    if (row.file == File::LogFolder) {
        // Above every one issued, not merely unused: what the log lost
        // cannot be searched for gaps.
        for (const std::string& n : after) EXPECT_GT(n, *s.nsus.rbegin()) << "NSU " << n << " below one issued";
        EXPECT_NE(std::string::npos, audited.find(kFromMarkCopy)) << "audited:\n" << audited;
    }
    if (reply && reply->result == 0) {
        const std::string z = reply->item('Z').value_or("");
        ASSERT_GE(z.size(), 10u);
        EXPECT_NE(after.end(), std::find(after.begin(), after.end(), z.substr(4, 6))) << "approved as NSU " << z;
    }

    // What the module must leave of the damaged file.
    switch (row.file) {
    case File::LogMain:
    case File::LogExt:
        if (want.result != 0)
            EXPECT_TRUE(damaged == read_file(base.file(rel))) << "a damaged log is left as it is for analysis";
        if (row.damage == DamageKind::Flip) {
            const std::size_t at = damaged.size() / 2 >= 4 ? damaged.size() / 2 - 4 : 0;
            EXPECT_TRUE(read_file(base.file(rel)).substr(at, 8) == damaged.substr(at, 8))
                << "the damaged record is left as it is for analysis";
        }
        break;
    case File::AuditKey:
        EXPECT_EQ(row.damage != DamageKind::Delete, fs::exists(base.file(rel))) << "no new key is made";
        if (row.damage != DamageKind::Delete) EXPECT_TRUE(damaged == read_file(base.file(rel))) << "nor written";
        break;
    case File::Retry:
        if (row.damage != DamageKind::Delete) {
            EXPECT_FALSE(fs::exists(base.file(rel))) << "set aside";
            EXPECT_TRUE(damaged == read_file(base.file("tmp/052/retry/rejeitados/" + s.retry))) << "kept as it was";
        }
        break;
    case File::AuditFile:
        EXPECT_NE(std::string::npos, audited.find("ativado corretamente")) << "the records of this start can be read";
        if (told.find(kAuditSetAside) != std::string::npos) {
            const std::vector<std::string> aside = files_in(base.file("audit"), ".danificado");
            ASSERT_EQ(1u, aside.size());
            EXPECT_TRUE(damaged == read_file(base.file("audit/" + aside.front()))) << "kept as it was";
        }
        break;
    case File::CheckFile:
        if (row.damage == DamageKind::Foreign)
            EXPECT_EQ(std::string::npos, audited.find(kScanSkipped))
                << "records read unchecked: the scan closes or reverses them; audited:\n" << audited;
        break;
    default: break;
    }
}

TEST_F(Damage, TransactionLog) { run_rows({File::LogMain, File::LogExt}); }
TEST_F(Damage, NsuMarkAndInstallationKey) { run_rows({File::NsuMark, File::AuditKey}); }
TEST_F(Damage, LogFolderLost) { run_rows({File::LogFolder}); }
TEST_F(Damage, CompanyFiles) { run_rows({File::CompanyCnf, File::CompanyTables, File::Establishments}); }
TEST_F(Damage, PendingReversalAndAuditFile) { run_rows({File::Retry, File::AuditFile}); }
TEST_F(Damage, CheckFileAndNsuCopy) { run_rows({File::CheckFile, File::NsuCopy, File::LogAndCopyFolders}); }

// The check file made unwritable while sales run: each sale is refused at
// once (no waiting under the module's hold), the console hears the cause
// and the module's log error once, not once per sale, and the count of
// refused sales once the file takes writes again.
TEST_F(Damage, ALogThatRefusesWritesAnswersAtOnceAndTellsOnce)
{
    ASSERT_NE(nullptr, served_);
    ASSERT_EQ("", served_->failure);
    testsupport::TempDir base;
    copy_installation(served_->dir.path(), base.path());
    testsupport::TempDir outputs;
    Installation in(base.path());
    ASSERT_TRUE(in.serve_replies());
    in.start_host({}, outputs.file("host.out"));
    int exit_code = -1;
    ASSERT_TRUE(in.start_module(base.file("module.out"), exit_code)) << exit_code;
    std::optional<standin::PdvReply> r = in.sale(90);
    ASSERT_TRUE(r);
    ASSERT_EQ(0, r->result);
    (void)in.ask(128, 0, {r->item('Z').value_or("").substr(0, 10)}, 90, 0);

    const std::string chk = base.file(file_of(*served_, File::CheckFile));
    (void)damage_file(chk, DamageKind::Unwritable);
    constexpr int kRefused = 12;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kRefused; ++i) {
        r = in.sale(std::uint8_t(100 + i));
        ASSERT_TRUE(r) << "sale " << i;
        EXPECT_EQ(131, r->result) << "Servico indisp.";
    }
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took.count(), 100 * kRefused) << "a refusal waits for nothing";

    // The file back: the next sale goes through and the count is told.
    fs::remove(chk);
    r = in.sale(120);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->result);
    EXPECT_EQ(0, in.stop_module());
    in.stop_host();

    std::vector<std::string> problems;
    int log_errors = 0, not_kept = 0, counted = 0;
    for (const auto& m : standin::read_operator_messages(base.file("tmp"), problems)) {
        log_errors += m.text.find("Erro na gravacao da Log [1]") != std::string::npos;
        not_kept += m.text.find(kCheckNotKept) != std::string::npos;
        counted += m.text.find(std::to_string(kRefused) + " transacao(oes) recusada(s)") != std::string::npos;
    }
    EXPECT_EQ(1, log_errors);
    EXPECT_EQ(1, not_kept);
    EXPECT_EQ(1, counted);
}
TEST_F(Damage, ProductDatabaseWhileRunning) { run_rows({File::ProductDb}); }

}  // namespace
}  // namespace taq
