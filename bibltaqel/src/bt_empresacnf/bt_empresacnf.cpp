/*
 * Reads and writes one company's fixed-size configuration record, a file named after an eight-byte
 * company code. BT_EmpresaCnfLer checks the code, reads the file and accepts only the full or the
 * short record size. It then checks the version and every field range, and drops the record on any
 * failure. BT_EmpresaCnfGravar writes the record through a temporary file that is renamed over the
 * target. EmpresaCnfRecord's accessors decode little-endian counts, a hexadecimal word and
 * fixed-offset text from the same byte array. The trace sink is optional, and each failure also
 * reports a text to it.
 */
#include "bt_empresacnf/bt_empresacnf.h"

#include "qx_file.h"
#include "qx_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace taq {

namespace {

namespace cnf = empresacnf;

void report(const BtTraceSink& trace, std::string_view function, std::string_view text)
{
    // An empty sink silences every message, and each message goes out at kBibltaqelTraceLevel
    // under the function's name.
    if (trace) trace(kBibltaqelTraceLevel, function, text);
}

std::string rc_text(const char* prefix, int rc)
{
    // The text is the prefix followed by the decimal code, for example "Erro ao abrir arquivo: RC
    // = -2"; snprintf cuts anything past 95 characters.
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s%d", prefix, rc);
    return buf;
}

// Characters that file names of the switch's platforms cannot hold.
bool is_special(char c)
{
    // The NUL test is needed because strchr also finds the string's own terminator and would
    // otherwise call NUL special.
    return c != '\0' && std::strchr(">:\"/\\|?*", c) != nullptr;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    // -1 means nothing to close. Code that closes the descriptor itself resets this field so the
    // destructor does not close it again.
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Reads until n bytes or end of file; -1 on error (errno set).
ssize_t read_up_to(int fd, std::uint8_t* p, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        // A read may return fewer bytes than asked, so it repeats, and an interrupted read is
        // retried. A result below n means end of file: a 688-byte file read with n = 689 gives
        // 688.
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

std::string_view code_of(const BT_InfoEmpresa& info)
{
    // The code ends at the first NUL or at the array's size, so a code without a terminator is
    // still bounded.
    return std::string_view(info.codigo, ::strnlen(info.codigo, sizeof info.codigo));
}

}  // namespace

// ---------------------------------------------------------------------------
// Record

std::uint16_t EmpresaCnfRecord::u16(std::size_t off) const
{
    // Out of range gives 0. Bytes 0x10 0x01 give 0x0110, which is 272.
    if (off + 2 > bytes_.size()) return 0;
    return static_cast<std::uint16_t>(bytes_[off] | (bytes_[off + 1] << 8));
}

void EmpresaCnfRecord::set_u16(std::size_t off, std::uint16_t v)
{
    // A write that would pass the record's end is dropped without a word.
    if (off + 2 > bytes_.size()) return;
    bytes_[off] = static_cast<std::uint8_t>(v & 0xFF);
    bytes_[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::string_view EmpresaCnfRecord::view(std::size_t off, std::size_t len) const
{
    // The caller must keep off + len inside the record, because the view is built without a check.
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + off, len);
}

std::optional<std::uint32_t> EmpresaCnfRecord::hex_word() const
{
    std::uint32_t v = 0;
    // Each character is read as one hex digit of either case, most significant first, so
    // "0000A000" gives 0xA000. Any other character, including NUL, gives no value.
    for (char c : view(cnf::kHexWord, cnf::kHexWordLength)) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else return std::nullopt;
        v = (v << 4) | d;
    }
    return v;
}

std::string_view EmpresaCnfRecord::terminal_params() const
{
    return view(cnf::kTerminalParams, cnf::kTerminalParamsLength);
}

std::string_view EmpresaCnfRecord::acquirer_block() const
{
    return view(cnf::kAcquirerBlock, cnf::kAcquirerBlockLength);
}

std::size_t EmpresaCnfRecord::receipt_line_count() const
{
    std::size_t n = u16(cnf::kReceiptLineCount);
    // A damaged count larger than the maximum is capped, so receipt_line never reads past the line
    // area.
    return n < cnf::kMaxReceiptLines ? n : cnf::kMaxReceiptLines;
}

std::string_view EmpresaCnfRecord::receipt_line(std::size_t i) const
{
    // An index at or past the count gives an empty view.
    if (i >= receipt_line_count()) return {};
    return view(cnf::kReceiptLines + i * cnf::kReceiptLineLength, cnf::kReceiptLineLength);
}

std::string_view EmpresaCnfRecord::opening_bytes() const
{
    return view(cnf::kOpeningBytes, cnf::kOpeningBytesLength);
}

std::string EmpresaCnfRecord::document_text() const
{
    const std::uint8_t kind = document_kind();
    // Only document kinds 0 and 1 hold text. The text ends at the first NUL, or else fills the
    // whole field.
    if (kind != 0 && kind != 1) return {};
    std::string_view t = view(cnf::kDocumentText, cnf::kDocumentTextLength);
    std::size_t end = t.find('\0');
    return std::string(end == std::string_view::npos ? t : t.substr(0, end));
}

// ---------------------------------------------------------------------------
// Names

int validaNomeEmpresa(std::string_view code, const BtTraceSink& trace)
{
    static constexpr const char* kFn = "validaNomeEmpresa";
    // The code must be exactly kCodeLength characters, or that plus ".cnf" or ".CNF".
    // "EMPRESA1.CNF" passes, while "EMPRESA1.Cnf" and "EMPRESA12" fail.
    const bool file_name =
        code.size() == cnf::kCodeLength + 4 && (code.substr(cnf::kCodeLength) == ".cnf" ||
                                                 code.substr(cnf::kCodeLength) == ".CNF");
    if (code.size() < cnf::kCodeLength || (code.size() > cnf::kCodeLength && !file_name)) {
        report(trace, kFn, "Codigo da empresa com tamanho diferente de 8 bytes.");
        return kBtCnfInvalidCode;
    }
    // Only the code characters are checked, not the suffix. Blanks, control bytes and bytes from
    // 0x7F up are refused.
    for (std::size_t i = 0; i < cnf::kCodeLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(code[i]);
        if (c <= 0x20 || c >= 0x7F) {
            report(trace, kFn, "Codigo da empresa com caracteres n\xC3\xA3o printaveis.");
            return kBtCnfInvalidCode;
        }
    }
    for (std::size_t i = 0; i < cnf::kCodeLength; ++i) {
        if (is_special(code[i])) {
            report(trace, kFn, "Codigo da empresa com caracteres especiais.");
            return kBtCnfInvalidCode;
        }
    }
    return kBtCnfOk;
}

std::string empresa_cnf_path(std::string_view directory, std::string_view code8)
{
    std::string path(directory);
    // A separator is added only when the directory lacks one. The code is cut to its length, so
    // ("cfg", "EMPRESA1.cnf") gives "cfg/EMPRESA1.cnf" before framework_path.
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path.push_back('/');
    path.append(code8.substr(0, cnf::kCodeLength)).append(".cnf");
    return qx::framework_path(path);
}

// ---------------------------------------------------------------------------
// Field ranges

namespace {

// NUL is not counted as a control byte because it pads and ends the text fields.
bool control_byte(std::uint8_t c) { return (c < 0x20 && c != 0) || c == 0x7F; }

}  // namespace

std::string empresa_cnf_field_problem(const EmpresaCnfRecord& r, std::string_view code8, std::string_view path)
{
    std::string shown(path);
    // A relative path is shown with the working directory in front. If getcwd fails, the path is
    // shown as given.
    if (!shown.empty() && shown.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) shown = std::string(cwd) + "/" + shown;
    }
    auto problem = [&](const char* field, const std::string& value, const char* range) {
        return "Empresa " + std::string(code8) + ": arquivo de configuracao recusado, campo " + field + " = " +
               value + " fora da faixa (" + range + "). Corrija ou restaure o arquivo '" + shown +
               "'; a empresa nao sera atendida ate la.";
    };
    const auto& b = r.bytes();
    // The checks run in a fixed order and the first failing field is reported alone. An empty
    // result means every field is in range.
    if (r.version() > cnf::kMaxVersion)
        return problem("versao (offset 0)", std::to_string(r.version()), "272 a 9999");
    if (r.host_timeout() > cnf::kMaxHostTimeout)
        return problem("tempo limite do autorizador (offset 16)", std::to_string(r.host_timeout()) + " s",
                       "0 a 999 s");
    const std::string_view hex(reinterpret_cast<const char*>(b.data()) + cnf::kHexWord, cnf::kHexWordLength);
    // An all-zero hex field counts as unset and skips both the digit check and the width check.
    const bool hex_unset = hex.find_first_not_of('\0') == std::string_view::npos;
    if (!hex_unset) {
        const std::optional<std::uint32_t> w = r.hex_word();
        if (!w) {
            std::string v;
            // Unprintable bytes are shown as '.' so that the message stays text.
            for (char c : hex) v += (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) ? '.' : c;
            return problem("largura do comprovante (offset 18)", "'" + v + "'", "8 digitos hexadecimais");
        }
        // The width is bits 9 to 16 of the word. 0x00009000 gives (0x9000 >> 9) & 0xFF = 72
        // columns.
        const unsigned width = (*w >> 9) & 0xFF;
        if (width > cnf::kMaxReceiptWidth)
            return problem("largura do comprovante (offset 18)", std::to_string(width) + " colunas", "0 a 80 colunas");
    }
    // The raw count is checked here, not the capped receipt_line_count, so an excess count is
    // reported rather than hidden.
    const unsigned lines = r.u16(cnf::kReceiptLineCount);
    if (lines > cnf::kMaxReceiptLines)
        return problem("linhas do cabecalho do comprovante (offset 260)", std::to_string(lines), "0 a 5");
    for (unsigned i = 0; i < lines; ++i) {
        const std::size_t at = cnf::kReceiptLines + i * cnf::kReceiptLineLength;
        for (std::size_t k = 0; k < cnf::kReceiptLineLength; ++k)
            if (control_byte(b[at + k]))
                return problem(("linha " + std::to_string(i + 1) + " do cabecalho do comprovante (offset " +
                                std::to_string(at) + ")")
                                   .c_str(),
                               "caractere de controle", "texto imprimivel");
    }
    const std::uint8_t kind = r.document_kind();
    if (kind == 0 || kind == 1) {
        const std::size_t at = cnf::kDocumentText;
        std::size_t k = 0;
        // The text must end with a NUL inside the field. A field filled to its end without one is
        // refused.
        while (k < cnf::kDocumentTextLength && b[at + k] != 0) {
            if (control_byte(b[at + k])) return problem("documento (offset 610)", "caractere de controle", "texto imprimivel");
            ++k;
        }
        if (k == cnf::kDocumentTextLength)
            return problem("documento (offset 610)", "sem terminador", "ate 35 caracteres e um byte 0");
    }
    return {};
}

// ---------------------------------------------------------------------------
// Read and write

int BT_EmpresaCnfLer(std::string_view directory, std::string_view code, BT_InfoEmpresa* info,
                     const BtTraceSink& trace)
{
    static constexpr const char* kFn = "BT_EmpresaCnfLer";
    // The code is copied into codigo before the file is opened, so codigo is filled even when a
    // later step fails.
    if (!info) return kBtCnfNoInfo;
    if (int rc = validaNomeEmpresa(code, trace); rc != kBtCnfOk) return rc;
    std::memcpy(info->codigo, code.data(), cnf::kCodeLength);
    info->codigo[cnf::kCodeLength] = '\0';

    Fd f;
    f.fd = ::open(empresa_cnf_path(directory, code).c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        // Every failure after this point resets registro, so a caller never keeps a record left
        // over from an earlier read.
        info->registro.reset();
        report(trace, kFn, rc_text("Erro ao abrir arquivo: RC = ", qx_status_from_errno(errno)));
        return kBtCnfFileError;
    }
    // A record already present is reused. If the nothrow allocation fails, the call returns
    // kBtCnfNoMemory.
    if (!info->registro) {
        info->registro.reset(new (std::nothrow) EmpresaCnfRecord());
        if (!info->registro) return kBtCnfNoMemory;
    }
    // One byte more than a record, to tell a longer file.
    std::array<std::uint8_t, cnf::kRecordSize + 1> buf{};
    const ssize_t n = read_up_to(f.fd, buf.data(), buf.size());
    if (n < 0) {
        info->registro.reset();
        report(trace, kFn, rc_text("Erro ao ler arquivo: RC = ", qx_status_from_errno(errno)));
        return kBtCnfFileError;
    }
    const auto size = static_cast<std::size_t>(n);
    // Only the exact full or short size is accepted. The extra byte read above makes a longer file
    // show up as a wrong size.
    if (size != cnf::kRecordSize && size != cnf::kShortRecordSize) {
        info->registro.reset();
        report(trace, kFn, "Arquivo com tamanho incorreto.");
        return kBtCnfFileError;
    }
    // A 688-byte file leaves the last byte 0, not what a reused buffer held.
    std::memcpy(info->registro->bytes().data(), buf.data(), cnf::kRecordSize);
    // A version below the minimum is refused before the field checks run.
    if (info->registro->version() < cnf::kMinVersion) {
        info->registro.reset();
        report(trace, kFn, "Vers\xC3\xA3o de configura\xC3\xA7\xC3\xA3o diferente.");
        return kBtCnfFileError;
    }
    // Nothing is taken from a file whose fields are out of range.
    const std::string problem =
        empresa_cnf_field_problem(*info->registro, code.substr(0, cnf::kCodeLength), empresa_cnf_path(directory, code));
    if (!problem.empty()) {
        info->registro.reset();
        report(trace, kFn, problem);
        return kBtCnfFileError;
    }
    return kBtCnfOk;
}

int BT_EmpresaCnfGravar(std::string_view directory, const BT_InfoEmpresa* info, const BtTraceSink& trace)
{
    static constexpr const char* kFn = "BT_EmpresaCnfGravar";
    // A null info gives an empty code, which validaNomeEmpresa refuses, so info is dereferenced
    // below only when it is non-null.
    const std::string_view code = info ? code_of(*info) : std::string_view();
    if (int rc = validaNomeEmpresa(code, trace); rc != kBtCnfOk) return rc;
    if (!info->registro) {
        report(trace, kFn, "Estrutura BT_InfoEmpresa n\xC3\xA3o preenchida.");
        return kBtCnfWriteError;
    }
    const std::string path = empresa_cnf_path(directory, code);
    const std::size_t slash = path.find_last_of('/');
    // The directory keeps its trailing slash, and it is "." when the path has no slash.
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);

    // The record goes to a temporary file beside the target, which then
    // replaces the target: a reader in another process never sees half a
    // record, and a longer damaged file does not keep its excess bytes.
    std::string tmp;
    Fd f;
    f.fd = qx::make_temp_file(dir, ".cnf", ".tmp", tmp);
    if (f.fd < 0) {
        report(trace, kFn, rc_text("Erro ao abrir arquivo: RC = ", qx_status_from_errno(errno)));
        return kBtCnfWriteError;
    }
    struct stat st {};
    // A rewrite keeps the target's permission bits, and a new file gets 0644.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    const auto& bytes = info->registro->bytes();
    bool ok = ::fchmod(f.fd, mode) == 0 && qx::write_all(f.fd, bytes.data(), bytes.size()) &&
              qx::flush_to_disk(f.fd) == QX_OK;
    // errno is saved right after the failing step, before any later call can change it.
    int err = errno;
    if (ok) {
        ok = ::close(f.fd) == 0;
        err = errno;
        // The descriptor is already closed, so Fd must not close it again.
        f.fd = -1;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        report(trace, kFn, rc_text("Erro ao escrever no arquivo: RC = ", qx_status_from_errno(err)));
        return kBtCnfWriteError;
    }
    // The new name is durable before the writer is told it is written.
    qx::sync_parent_directory(path);
    return kBtCnfOk;
}

std::uint8_t BT_EmpresaCnfTipoDocumento(const BT_InfoEmpresa& info)
{
    // 0xFF stands for "no record loaded", which stays apart from the real kinds 0 and 1.
    return info.registro ? info.registro->document_kind() : 0xFF;
}

std::string BT_EmpresaCnfDocumento(const BT_InfoEmpresa& info)
{
    return info.registro ? info.registro->document_text() : std::string();
}

}  // namespace taq
