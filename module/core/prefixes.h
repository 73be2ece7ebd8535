// Readers of the prefix fields (NAME:value) of a PDV transaction request.
// Problems with a prefix value never refuse the request: the field keeps its
// default and a kind-0 audit line is written (function "PegaPrefixos").
#pragma once

#include "core/context.h"
#include "core/pdv_record.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace taq {

// The prefix fields "NAME:value" a request may carry, wherever they stand
// in its data area; the positional fields are the others.
namespace prefix {
constexpr std::string_view kDpin = "DPIN:";
constexpr std::string_view kEmv = "EMV:";
constexpr std::string_view kDpchip = "DPCHIP:";
constexpr std::string_view kTrn = "TRN:";
constexpr std::string_view kCseg = "CSEG:";
constexpr std::string_view kSnh = "SNH:";
constexpr std::string_view kMkqx = "MKQX:";
constexpr std::string_view kTcrip = "TCRIP:";
constexpr std::string_view kDatavenc = "DATAVENC:";
constexpr std::string_view kTcartao = "TCARTAO:";
constexpr std::string_view kLperg = "LPERG:";
constexpr std::string_view kEntrymd = "ENTRYMD:";
constexpr std::string_view kNparc = "NPARC:";
constexpr std::string_view kCtrn = "CTRN:";
constexpr std::string_view kKsnkc = "KSNKC:";
constexpr std::string_view kTmscript = "TMSCRIPT:";
constexpr std::string_view kBlcrp = "BLCRP:";
constexpr std::string_view kVrscli = "VRSCLI:";
constexpr std::string_view kCplcli = "CPLCLI:";
constexpr std::string_view kFalldig = "FALLDIG:";
constexpr std::string_view kAll[] = {
    kDpin, kEmv, kDpchip, kTrn, kCseg, kSnh, kMkqx, kTcrip, kDatavenc, kTcartao, kLperg, kEntrymd, kNparc, kCtrn, kKsnkc, kTmscript, kBlcrp, kVrscli, kCplcli, kFalldig,
};
}  // namespace prefix

// Decodes a "DPCHIP:" value into the chip fields of the context (chip data,
// decisions, fallback, denial). Supplied by the chip-data unit; PegaPrefixos
// has already set the chip and chip-data flags and kept the value in
// ctx.chip_prefix when it calls it.
using ChipDataParser = std::function<void(std::string_view value, TransactionContext& ctx)>;

// Reads the prefix fields of the request into the context, for the given
// request subtype, in this order: "DPIN:", "EMV:"/"DPCHIP:", "TRN:", "CSEG:",
// "SNH:", "MKQX:", "TCRIP:", "DATAVENC:" (73, 108), "TCARTAO:" (73, 74, 103),
// "LPERG:" (108), "ENTRYMD:" (29, 108), "LPERG:" (103) or "NPARC:"/"CTRN:"
// (18), "KSNKC:", "TMSCRIPT:", "BLCRP:". A "KSNKC:" item whose key does not
// begin with '1' ends the reading: "TMSCRIPT:" and "BLCRP:" are then left
// unread. Called on a freshly cleared context, before validation.
void PegaPrefixos(const PdvRequest& req, std::uint8_t subtype, TransactionContext& ctx,
                  const ChipDataParser& parse_chip_data = {});

// Reads only the "DPIN:" prefix into ctx.dukpt (the terminal opening sends
// the PIN pad's key data without the rest of the prefixes).
void read_dukpt_prefix(const PdvRequest& req, TransactionContext& ctx);

// Client version reader ("VRSCLI:", with "CPLCLI:"): sets kind ' ' and an
// empty version, then
//  - 'C' + v: when v is greater than "c094", or equal to it and "CPLCLI:" is
//    "181" or greater (text comparison): kind 'C', version "181";
//  - 'M' + major '.' minor ['.' ...] (numbers of 1-3 digits): kind 'M',
//    version "%03d%03d";
//  - anything else leaves the defaults.
void read_client_version(const PdvRequest& req, ClientVersion& out);

}  // namespace taq
