// A module on a temporary sample installation (EMPRESA1 open, establishment
// 000000000001234), with its transaction log, a manual clock and in-process
// channels; and stored transactions to work on.
#pragma once

#include "txlog/txlog.h"
#include "testutil/test_ports.h"
#include "qx_clock.h"
#include "pdv/abre_pdv.h"
#include "testutil/request_test_util.h"
#include "tables/sample_installation.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace taq::testing {

// Members are built in declaration order, which the fixture relies on: cd enters dir once it
// exists, and m is built on the clock and channels declared above it.
class ModuleFixture : public ::testing::Test {
public:
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd{dir.path()};
    qx::ManualClock clock;
    InProcessPdvChannel pdv;
    InProcessHostChannel host;
    TestModule m{Environment{clock, pdv, host}};
    std::size_t slot = 0;
    const std::string estab = "000000000001234";

    void SetUp() override
    {
        // December 12 makes today's MMDD "1212", the default date used by timeout_entry and stored
        // below.
        clock.set_local(2026, 12, 12, 10, 0, 0);
        std::tm t = clock.local();
        for (const auto& c : sample::default_companies()) ASSERT_EQ(QX_OK, sample::add_company(".", c, t, true));
        // The log must be defined before stored_transaction, which inserts into it.
        ASSERT_TRUE(define_transaction_log(m));
        m.request = make_request({}, 1, 56, "TERM0001", "EMPRESA1");
        // The terminal is opened through abre_pdv; an empty result fails the test, otherwise it
        // gives the company slot used below.
        auto s = m.carrying(abre_pdv, m.request);
        ASSERT_TRUE(s);
        slot = *s;
        // The company is forced open, and whatever the opening left (time-outs, the request, PDV
        // replies, host messages) is cleared, so each test starts from empty queues.
        m.companies.at(slot).state = kCompanyOpen;
        m.timeouts.clear();
        m.request.clear();
        m.establishments_ready = 1;
        pdv.take_replies();
        host.take_sent();
    }

    // A time-out entry of TERM0001 of EMPRESA1, expiring after the company's
    // host time-out (30 s) from now.
    TimeoutEntry timeout_entry(const std::string& nsu, std::uint8_t trn_code, const std::string& date = "1212")
    {
        TimeoutEntry e;
        e.terminal = "TERM0001";
        e.nsu = nsu;
        e.company = "EMPRESA1";
        e.date = date;
        e.establishment = estab;
        e.trn_code = trn_code;
        e.expiry = clock.seconds() + 30;
        return e;
    }

    // A transaction of TERM0001 stored in the log with the given code and
    // status; with a time-out entry when pending. Returns its NSU.
    std::string stored_transaction(std::uint8_t trn_code, std::uint8_t status = txrec::kStatusPending,
                                   bool with_entry = true, std::uint8_t sequence = 77,
                                   const char* response_code = "")
    {
        // Starts from a cleared current record, so nothing from an earlier call carries over.
        m.current.clear();
        m.out.clear();
        auto rec = std::span<std::uint8_t>(m.current.main);
        txrec::set_text(rec, txrec::terminal, "TERM0001");
        txrec::set_text(rec, txrec::pdv_channel, "123");
        txrec::set_byte(rec, txrec::pdv_sequence, sequence);
        txrec::set_byte(rec, txrec::trn_code, trn_code);
        txrec::set_byte(rec, txrec::status, status);
        txrec::set_byte(rec, txrec::module_number, kModuleNumber);
        txrec::set_text(rec, txrec::company, "EMPRESA1");
        txrec::set_text(rec, txrec::establishment, estab);
        txrec::set_text(rec, txrec::processing_code, "003000");
        txrec::set_text(rec, txrec::amount, "000000000150");
        if (*response_code) txrec::set_text(rec, txrec::response_code, response_code);
        // The NSU and date are not set above, so they are read back from the same record after
        // this insert.
        EXPECT_EQ(QX_OK, log_insert_current(m));
        const std::string nsu(txrec::text(rec, txrec::nsu));
        if (with_entry) {
            // The entry takes the record's own date, so it matches the stored transaction.
            EXPECT_TRUE(m.timeouts.insert(timeout_entry(nsu, trn_code, std::string(txrec::text(rec, txrec::date)))));
        }
        m.current.clear();
        return nsu;
    }
    TxRecordPair stored(const std::string& nsu, const char* mmdd = "1212")
    {
        TxRecordPair p;
        // Reads by company, NSU and MMDD; a failed read fails the test and returns the default
        // pair.
        EXPECT_EQ(QX_OK, log_read(m, "EMPRESA1", nsu, mmdd, p));
        return p;
    }
    // A pair too short for the status field gives 0, as txrec::byte does.
    std::uint8_t status_of(const std::string& nsu) { return txrec::byte(stored(nsu).main, txrec::status); }
};

}  // namespace taq::testing
