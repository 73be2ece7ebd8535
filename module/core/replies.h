// What the module answers a PDV with: the result byte at reply offset 2, the
// two-character response code of the 'H' item and the display text of the
// 'D' item. Every answer the module builds itself takes its result, code and
// text from here: the refusals for the reasons of the host message build,
// the display texts of the host's own response codes (the codes themselves
// pass through as they come), and the codes the module answers the host's
// 0600 query with.
#pragma once

#include <cstdint>
#include <string_view>

namespace taq {

// Result bytes.
namespace replyresult {
constexpr std::uint8_t kOk = 0;
constexpr std::uint8_t kUnavailable = 131;   // with response code "S0"
constexpr std::uint8_t kRefused = 255;       // every other refusal of the module
}  // namespace replyresult

// Response codes the module answers with.
namespace respcode {
constexpr std::string_view kOk = "00";
constexpr std::string_view kUnsupportedVersion = "V0";   // card consultation of another header version
constexpr std::string_view kInProgress = "V7";           // another transaction of the terminal waits for the host
constexpr std::string_view kUnavailable = "S0";          // no room, log or host failure, company re-opening
constexpr std::string_view kConfigRefused = "S1";        // refused by the company's configuration
constexpr std::string_view kDataRefused = "S4";          // card or request data refused
constexpr std::string_view kCompanyRefused = "S5";       // company not configured, opening failed, load in progress
constexpr std::string_view kNotFound = "FF";             // offline transaction refused, transaction not found
}  // namespace respcode

// Display texts.
namespace replytext {
// Terminal services and the module's state.
constexpr std::string_view kServiceUnavailable = "Servico indisp.";
constexpr std::string_view kInProgress = "Trn em andamento";
constexpr std::string_view kNoConfiguration = "Nao existe conf.";
constexpr std::string_view kBadCompanyCode = "Cod.estab inval.";
constexpr std::string_view kLoadInProgress = "Carga em progr.";
constexpr std::string_view kTerminalOpened = "Terminal Aberto";
constexpr std::string_view kTerminalClosed = "Terminal Fechado";
constexpr std::string_view kOfflineDenied = "Transacao offline negada - Ligue emissor";
constexpr std::string_view kTrnNotFound = "Trn nao existe";
constexpr std::string_view kUnsupportedVersion = "Versao nao suportada";

// Table loads forced by a terminal: refusals of the request, the display
// while the pages come, and the outcome.
constexpr std::string_view kForcedLoadBlocked = "Carga forcada bloqueada";
constexpr std::string_view kLoadUnderway = "Carga em Andamento";
constexpr std::string_view kLoadWait = "Aguarde processamento";
constexpr std::string_view kLoadOk = "Carga OK";
constexpr std::string_view kTablesCurrent = "Tabela ja atualizada";
constexpr std::string_view kLoadDenied = "Transacao negada";
constexpr std::string_view kLoadNotSaved = "Erro na carga [1]";        // the new tables could not be kept
constexpr std::string_view kLoadFailed = "Erro na carga [2]";          // no answer, log or page failure
constexpr std::string_view kLoadUnexpectedState = "Erro na carga [3]";
constexpr std::string_view kTableCodeInvalid = "Codigo de tabela invalido";
constexpr std::string_view kLoadNotAnnounced = "Carga nao anunciada";

// Validation of a transaction request (the card field's check included).
constexpr std::string_view kTrack2Missing = "Trilha2 ausente";
constexpr std::string_view kCardMissing = "Cartao ausente";
constexpr std::string_view kTrack2Invalid = "Trilha2 invalida";
constexpr std::string_view kCardInvalid = "Cartao invalido";
constexpr std::string_view kEntryMode = "Modo Entrada inval.";
constexpr std::string_view kAmount = "Valor invalido";
constexpr std::string_view kPin = "Senha Invalida";
constexpr std::string_view kExpiry = "Data Venc. Invalida";
constexpr std::string_view kInstallments = "Num.parc.inval.";
constexpr std::string_view kInstallmentKind = "Parcelamento Inval.";
constexpr std::string_view kCardType = "TipoCartao Invalido";
constexpr std::string_view kInsurance = "Cod Seguro invalido";
constexpr std::string_view kDocument = "N.o Doc. Invalido";
constexpr std::string_view kDocumentDate = "Data Doc. Invalida";
constexpr std::string_view kAuthorization = "Cod Autorizacao invalido";
constexpr std::string_view kSubfunction = "SubFuncao Invalida";
constexpr std::string_view kFunction = "Funcao Invalida";
constexpr std::string_view kTransaction = "Transacao Invalida";
constexpr std::string_view kDenied = "Transacao Negada";
constexpr std::string_view kCardNotConfigured = "Cartao nao config.";
constexpr std::string_view kDisabled = "TransacaoDesabilit.";
constexpr std::string_view kTypedRefused = "Digitado recusado";
constexpr std::string_view kPinMissing = "Senha Ausente";
constexpr std::string_view kCvvMissing = "CVV Ausente";
constexpr std::string_view kCpfMissing = "CPF Ausente";
constexpr std::string_view kCpfInvalid = "CPF Invalido";
constexpr std::string_view kFallbackRead = "Fallback recusado M";
constexpr std::string_view kFallbackTyped = "Fallback recusado D";
constexpr std::string_view kDocumentMissing = "N.o Doc. Inexiste";
constexpr std::string_view kAlreadyCancelled = "Transacao ja Cancel";
constexpr std::string_view kDocumentWrong = "N.o Doc. Errado";
constexpr std::string_view kAmountWrong = "Valor Canc. Errado";
constexpr std::string_view kCardWrong = "Cartao Canc. Errado";
}  // namespace replytext

// Refusal table: display text (16 characters) and response code for a reason
// number reported by the host message build and the host-side checks.
struct Refusal {
    std::string_view text;
    std::string_view code;
};
namespace refusal_detail {
struct Row {
    std::uint16_t reason;
    Refusal refusal;
};
// clang-format off
inline constexpr Row kRows[] = {
    {2, {"Trn. indefinida ", "S2"}},  {3, {"Campo indefinido", "V1"}},  {5, {"Dados inconsist.", "S7"}},
    {6, {"Tamanho invalido", "S6"}},  {9, {"DOC nao existe  ", "S3"}},  {10, {"Dados invalidos ", "S4"}},
    {11, {"Senha invalida  ", "S8"}}, {12, {"Estabel. indef. ", "V2"}}, {13, {"CPF/CGC invalido", "V3"}},
    {14, {"Aprovado        ", "00"}}, {16, {"Cartao vencido  ", "V6"}}, {17, {"Excede parcelas ", "V8"}},
    {19, {"CVC/CVV invalido", "S4"}}, {21, {"Produto invalido", "S4"}}, {22, {"Erro Criptograf.", "A1"}},
    {30, {"Excede taxa     ", "V8"}}, {31, {"Trn ja' efetuada", "V9"}}, {32, {"Trans. invalida ", "S2"}},
    {33, {"Cartao invalido ", "S4"}}, {34, {"Excede prazo    ", "FF"}}, {35, {"Data invalida   ", "S4"}},
    {36, {"Garantia inval. ", "FF"}}, {37, {"Er.leitura tarja", "FF"}}, {38, {"Er.param.trilhas", "FF"}},
};
// clang-format on
// A reason without a row.
inline constexpr Refusal kUnknown{"ERRO", "FF"};
}  // namespace refusal_detail

constexpr Refusal refusal_for(std::uint16_t reason)
{
    for (const refusal_detail::Row& row : refusal_detail::kRows)
        if (row.reason == reason) return row.refusal;
    return refusal_detail::kUnknown;
}

// Display texts (16 characters, blanks included) of the host's response
// codes; a code without a row is shown as the code itself.
struct HostCodeText {
    std::string_view code;
    std::string_view text;
};
// clang-format off
inline constexpr HostCodeText kHostCodeTexts[] = {
    {"00", "Transacao OK    "}, {"02", "02 Excedeu lim. "}, {"03", "03 Cartao bloqu."}, {"04", "04 Cartao canc. "},
    {"05", "05 Suspenso     "}, {"06", "06 Cancel. bloq."}, {"07", "07 Inconsistenc."}, {"08", "08 Aut. invalid."},
    {"09", "09 Nao concluid."}, {"10", "10 Nro Parc.Inv."}, {"11", "11 Cartao inval."}, {"12", "12 Estab. inval."},
    {"13", "13 Lay. incompt."}, {"14", "14 Venda Invald."}, {"15", "15 Estab.Invalid"}, {"16", "16 Estab. n.aut."},
    {"17", "17 Sem comunic. "}, {"18", "18 Erro interno "}, {"19", "19 Canc.invalido"}, {"20", "20 Aut.nao exist"},
    {"21", "21 Aut.nao conf."}, {"99", "99 Serv.em manut"},
};
// clang-format on

// The codes of the 0610 that answers the host's 0600 query about a
// transaction (bit 39); a settled transaction answers its own stored code,
// one whose pending confirmation came answers respcode::kOk.
namespace querycode {
constexpr std::string_view kNotFound = "80";             // no such transaction of that establishment
constexpr std::string_view kPending = "09";              // sent to the host, no answer yet
constexpr std::string_view kAwaitingConfirmation = "77"; // approved, the PDV has not confirmed it
constexpr std::string_view kUndone = "78";               // timed out, undone or cancelled
}  // namespace querycode

}  // namespace taq
