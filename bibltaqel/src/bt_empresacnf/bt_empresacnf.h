// Company configuration files: one fixed-size record per company of the
// switch, in "<directory>/<company code>.cnf", shared by every module and the
// switch's tools. Only a few fields are interpreted here; every other byte is
// carried unchanged from read to write.
//
// The record is kept in memory exactly as it lies on disk (the 16-bit fields
// little-endian); the accessors decode and encode those fields, so a record
// that is read and written back leaves the file byte for byte unchanged.
//
// This layer sits below the trace service: the operations report through an
// optional sink that the caller connects to its trace (plain traces, level 20,
// context "bibltaqel").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace taq {

// Context name the callers give the traces of this library.
constexpr const char* kBibltaqelContext = "bibltaqel";
// Level of the library's traces.
constexpr int kBibltaqelTraceLevel = 20;

// Receives each trace of the library: level, function name, text (UTF-8).
using BtTraceSink = std::function<void(int level, std::string_view function, std::string_view text)>;

// Results of the operations.
enum BtEmpresaCnfResult : int {
    kBtCnfOk = 0,
    kBtCnfFileError = 1,      // read: the file cannot be opened or read, or its content is refused
    kBtCnfWriteError = 2,     // write: no record to write, or the file cannot be written
    kBtCnfInvalidCode = 4,    // the company code breaks the naming rules
    kBtCnfNoInfo = 6,         // read: no info given
    kBtCnfNoMemory = 7,
};

namespace empresacnf {
constexpr std::size_t kRecordSize = 689;       // written size
constexpr std::size_t kShortRecordSize = 688;  // also accepted on read
constexpr std::uint16_t kMinVersion = 272;     // versions 271 and below are refused
// Ranges of the fields the system reads; a record outside them is refused.
constexpr std::uint16_t kMaxVersion = 9999;
constexpr std::uint16_t kMaxHostTimeout = 999;  // seconds; 0: not set
constexpr unsigned kMaxReceiptWidth = 80;       // columns; 0: not set
constexpr std::size_t kCodeLength = 8;

// Byte offsets of the record.
constexpr std::size_t kVersion = 0;            // u16
constexpr std::size_t kField2 = 2;             // u16, opaque
constexpr std::size_t kHostTimeout = 16;       // u16, seconds
constexpr std::size_t kHexWord = 18;           // 8 hexadecimal characters
constexpr std::size_t kHexWordLength = 8;
constexpr std::size_t kField26 = 26;           // u16, opaque
constexpr std::size_t kTerminalParams = 28;    // terminal parameter block
constexpr std::size_t kTerminalParamsLength = 72;
// Inside the terminal block: a number of days (up to 3 digits) when the
// field's fourth byte is 0, which the terminal opening turns into a date.
constexpr std::size_t kTerminalDays = 88;
constexpr std::size_t kTerminalDaysLength = 4;
constexpr std::size_t kField92 = 92;           // u16 fields inside the terminal block
constexpr std::size_t kField94 = 94;
constexpr std::size_t kField96 = 96;
constexpr std::size_t kField98 = 98;
constexpr std::size_t kAcquirerBlock = 100;
constexpr std::size_t kAcquirerBlockLength = 160;
constexpr std::size_t kReceiptLineCount = 260; // u16
constexpr std::size_t kReceiptLines = 262;
constexpr std::size_t kReceiptLineLength = 50;
constexpr std::size_t kMaxReceiptLines = 5;    // the lines end before offset 512
constexpr std::size_t kOpeningValue1 = 512;    // u16
constexpr std::size_t kOpeningValue2 = 514;    // u16
constexpr std::size_t kOpeningBytes = 516;
constexpr std::size_t kOpeningBytesLength = 3;
constexpr std::size_t kDocumentText = 610;
constexpr std::size_t kDocumentTextLength = 36;
constexpr std::size_t kDocumentKind = 646;

// The eleven 16-bit little-endian fields.
constexpr std::array<std::size_t, 11> kU16Fields = {kVersion, kField2, kHostTimeout, kField26, kField92, kField94,
                                                    kField96, kField98, kReceiptLineCount, kOpeningValue1,
                                                    kOpeningValue2};
}  // namespace empresacnf

// The 689 bytes of a company configuration record, in file order.
class EmpresaCnfRecord {
public:
    using Bytes = std::array<std::uint8_t, empresacnf::kRecordSize>;

    EmpresaCnfRecord() { bytes_.fill(0); }

    const Bytes& bytes() const { return bytes_; }
    Bytes& bytes() { return bytes_; }

    // A 16-bit little-endian field at off (off + 1 inside the record).
    std::uint16_t u16(std::size_t off) const;
    void set_u16(std::size_t off, std::uint16_t v);

    std::uint16_t version() const { return u16(empresacnf::kVersion); }
    std::uint16_t host_timeout() const { return u16(empresacnf::kHostTimeout); }
    // The 8 hexadecimal characters at offset 18 as a number, first pair most
    // significant; nothing when a character is not hexadecimal.
    std::optional<std::uint32_t> hex_word() const;
    std::string_view terminal_params() const;
    std::string_view acquirer_block() const;
    // Receipt header lines: the stored count, cut to the lines that fit.
    std::size_t receipt_line_count() const;
    std::string_view receipt_line(std::size_t i) const;  // 50 characters; empty past the count
    std::uint16_t opening_value1() const { return u16(empresacnf::kOpeningValue1); }
    std::uint16_t opening_value2() const { return u16(empresacnf::kOpeningValue2); }
    std::string_view opening_bytes() const;

    // Document kind (byte 646) and text (offset 610, up to its terminator,
    // at most 36 characters); the text is empty unless the kind is 0 or 1.
    std::uint8_t document_kind() const { return bytes_[empresacnf::kDocumentKind]; }
    std::string document_text() const;

private:
    std::string_view view(std::size_t off, std::size_t len) const;
    Bytes bytes_;
};

// A company code and its configuration record (absent until the first read).
struct BT_InfoEmpresa {
    char codigo[empresacnf::kCodeLength + 1] = {};
    std::unique_ptr<EmpresaCnfRecord> registro;
};

// Checks a company code: at least 8 characters; a longer text must be the
// code followed by ".cnf" or ".CNF" (a file name); the first 8 characters
// must be graphic ASCII and none of > : " / \ | ? *. Returns 0, or 4 after a
// trace.
int validaNomeEmpresa(std::string_view code, const BtTraceSink& trace = {});

// Path of a company's file: directory, "/" unless the directory already ends
// in "/" or "\", the 8-character code, ".cnf". A directory written
// "/taqel/./x" is taken relative to the base directory; an empty directory
// names the current one.
std::string empresa_cnf_path(std::string_view directory, std::string_view code8);

// Reads the company's record into info (its buffer is allocated on first use
// and reused afterwards). 0 read; 4 invalid code; 6 no info; 7 no memory; 1
// any file problem (cannot open or read, size other than 689 or 688,
// version 271 or below, a field the system reads out of its range: version
// above kMaxVersion, host time-out above kMaxHostTimeout, hexadecimal word
// not hexadecimal (8 NUL bytes stand for "not set") or giving a receipt
// width above kMaxReceiptWidth, more than kMaxReceiptLines receipt lines,
// control characters in a receipt line or in the document text, a document
// text without its terminator). After a failure the info holds no record.
int BT_EmpresaCnfLer(std::string_view directory, std::string_view code, BT_InfoEmpresa* info,
                     const BtTraceSink& trace = {});

// The first field of a record read from the company's file that is out of
// its range, as an operator message naming the company, the field and the
// file; empty when every field is in range. The version's lower bound has
// its own message in BT_EmpresaCnfLer.
std::string empresa_cnf_field_problem(const EmpresaCnfRecord& record, std::string_view code8,
                                      std::string_view path);

// Writes the info's record (689 bytes) to the company's file, replacing it as
// a whole: other readers see the old or the new record, never a mix. 0
// written; 4 invalid code; 7 no memory; 2 any other problem.
int BT_EmpresaCnfGravar(std::string_view directory, const BT_InfoEmpresa* info, const BtTraceSink& trace = {});

// Accessors used by the company directory: document kind and text of a read
// info; an info without record gives kind 0xFF and an empty text.
std::uint8_t BT_EmpresaCnfTipoDocumento(const BT_InfoEmpresa& info);
std::string BT_EmpresaCnfDocumento(const BT_InfoEmpresa& info);

}  // namespace taq
