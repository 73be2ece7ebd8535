// What the module answers a PDV with: the result byte at reply offset 2, the
// two-character response code of the 'H' item and the display text of the
// 'D' item. Every answer the module builds itself takes its result, code and
// text from here; the host's own codes pass through as they come, and the
// reason table of the host message build lives with the reply operations
// (core/pdv_record.cpp).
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

}  // namespace taq
