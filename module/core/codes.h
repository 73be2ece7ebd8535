// The module's code tables: transaction codes (the byte that selects the
// host message template) and the company's table-load states. Record
// statuses are listed with the transaction record (core/txrec.h).
#pragma once

#include <cstdint>

namespace taq {

// Transaction codes chosen by the validators (the context's trn_code).
namespace trncode {
// The module's own codes: the terminal opening and the forced table load.
constexpr std::uint8_t kOpening = 1;
constexpr std::uint8_t kForcedLoad = 12;
// Codes 2 and 8 are never built by this module; the life-cycle rules leave
// their records alone as they do the module's own codes: a waiting code 8
// does not make its terminal busy, and a pending code 2 is not marked undone.
constexpr std::uint8_t kOther2 = 2;
constexpr std::uint8_t kOther8 = 8;
constexpr std::uint8_t kSaleRead = '0';
constexpr std::uint8_t kSaleTyped = '2';
constexpr std::uint8_t kInstallmentRead = '8';
constexpr std::uint8_t kInstallmentTyped = '9';
constexpr std::uint8_t kDebit = ' ';
constexpr std::uint8_t kPrepaid = '@';
constexpr std::uint8_t kSaleK = 'K';
constexpr std::uint8_t kConsultation = 'l';
constexpr std::uint8_t kCardCheck = 'L';
constexpr std::uint8_t kInsurance = 'g';
constexpr std::uint8_t kCardQuery = 21;
constexpr std::uint8_t kCancelDebit = '#';
constexpr std::uint8_t kCancelRead = '6';
constexpr std::uint8_t kCancelTyped = '7';
constexpr std::uint8_t kCancelPrepaid = 'A';
constexpr std::uint8_t kCancelK = 'J';
constexpr std::uint8_t kDebit240 = 201;
constexpr std::uint8_t kCancel240 = 208;
constexpr std::uint8_t kPreAuthRead = 16;
constexpr std::uint8_t kPreAuthTyped = 17;
constexpr std::uint8_t kPreAuthReported = 18;
constexpr std::uint8_t kPreAuthCompletion = 25;
constexpr std::uint8_t kPreAuthCancel = 27;
constexpr std::uint8_t kCancelInsurance = 111;
}  // namespace trncode

// Table-load state of a company slot.
namespace loadstate {
constexpr std::int32_t kNotOpened = 0;   // the company has not opened yet (set whenever an opening is sent)
constexpr std::int32_t kIdle = 1;        // after the opening or a finished load
constexpr std::int32_t kAnnounced = 2;   // a load was announced; requested after the current answer
constexpr std::int32_t kSetupPages = 3;  // receiving the setup pages
constexpr std::int32_t kInsurancePages = 4;  // receiving the insurance pages
constexpr std::int32_t kFailed = 5;      // the load failed

// True while a load is announced or its pages are being received.
constexpr bool loading(std::int32_t s) { return s >= kAnnounced && s <= kInsurancePages; }
}  // namespace loadstate

}  // namespace taq
