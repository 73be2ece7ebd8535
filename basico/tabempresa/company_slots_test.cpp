/*
 * Tests CompanySlotTable with a slot that owns heap memory, so a lost or duplicated move shows up
 * as a missing or wrong payload. The fixture records every traced text as "function: text", counts
 * audit records and checks that each trace names the "tabempresa" context. Cases cover growth by
 * 2000, growth refused by a capacity bound, an uninitialised table, and compaction order and
 * release. They also cover what the predicate sees, and compacting a full table to make room.
 */
#include "tabempresa/company_slots.h"

#include "rot_arqs/audit_test_util.h"
#include "rot_arqs/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace taq {
namespace {

// A slot that owns memory, like the module's: a moved or dropped slot must
// not lose or duplicate what it holds.
struct TestSlot {
    std::string code;
    std::unique_ptr<int> payload;
    friend bool operator==(const TestSlot& a, const TestSlot& b)
    {
        // An empty payload compares as -1, so a reset slot equals TestSlot{}.
        return a.code == b.code && (a.payload ? *a.payload : -1) == (b.payload ? *b.payload : -1);
    }
};

TestSlot make(std::string code, int v) { return TestSlot{std::move(code), std::make_unique<int>(v)}; }

class CompanySlotsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TraceHandler h;
        h.callback = [this](const TraceMessage& m) {
            // Trace-and-audit gives an audit record then an operator message;
            // both must name the context and the function.
            for (const TraceComponent& c : m.chain) {
                if (c.tag == TraceTag::Src) {
                    EXPECT_EQ(c.context, "tabempresa");
                    // Only components with a non-empty text are recorded. Audit records are
                    // counted separately below.
                    if (!m.text.empty()) traces.push_back(c.function + ": " + m.text);
                }
                if (c.tag == TraceTag::GravaAudit) ++audits;
            }
            return 0;
        };
        TraceRegistry::instance().add(std::move(h));
    }

    testing_audit::RegistryReset reset_;
    std::vector<std::string> traces;
    int audits = 0;
};

TEST_F(CompanySlotsTest, GrowsBy2000AndKeepsTheSlots)
{
    CompanySlotTable<TestSlot> t;
    ASSERT_TRUE(t.InicializaTabEmpresas());
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(t.capacity(), 2000u);
    // Room is asked for before each add, as callers must do. While count < 2000 there is no
    // growth, and so no trace.
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(t.AumentaMemTabEmpresaSeNecessario());
        ASSERT_EQ(t.add(make("C" + std::to_string(i), i)), static_cast<std::size_t>(i));
    }
    EXPECT_TRUE(traces.empty());
    // With count equal to capacity at 2000, add returns nullopt.
    EXPECT_FALSE(t.add(make("full", 0))) << "a full table takes no slot without growing";

    // The full table grows to 4000, traces the new limit once and writes one audit record.
    ASSERT_TRUE(t.AumentaMemTabEmpresaSeNecessario());
    EXPECT_EQ(t.capacity(), 4000u);
    EXPECT_EQ(traces, std::vector<std::string>{"AumentaMemTabEmpresaSeNecessario: Novo limite de empresas: 4000"});
    EXPECT_EQ(audits, 1);
    // Moved slots keep their code and payload, and the 2000 new slots are zero slots.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(t[i], make("C" + std::to_string(i), i)) << i;
    for (std::size_t i = 2000; i < 4000; ++i) ASSERT_EQ(t[i], TestSlot{}) << i;
    // The next add lands at index 2000, just after the moved slots.
    EXPECT_EQ(t.add(make("new", 7)), 2000u);
    EXPECT_EQ(t.find_if([](const TestSlot& s) { return s.code == "C1999"; }), 1999u);
    EXPECT_EQ(t.find_if([](const TestSlot& s) { return s.code == "none"; }), std::nullopt);
}

TEST_F(CompanySlotsTest, GrowthFailureKeepsTheTable)
{
    // Growing to 4000 would pass the bound of 2000, so it fails as an allocation failure does.
    CompanySlotTable<TestSlot> t(2000);  // may not grow past 2000
    ASSERT_TRUE(t.InicializaTabEmpresas());
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(t.add(make("C", i)));
    EXPECT_FALSE(t.AumentaMemTabEmpresaSeNecessario());
    EXPECT_EQ(traces,
              std::vector<std::string>{"AumentaMemTabEmpresaSeNecessario: Nao conseguiu alocar memoria"});
    // The failure leaves capacity, count and contents as they were.
    EXPECT_EQ(t.capacity(), 2000u);
    EXPECT_EQ(t.count(), 2000u);
    EXPECT_EQ(t[1999], make("C", 1999));
}

TEST_F(CompanySlotsTest, UninitialisedTableRefusesEverything)
{
    // 1999 is below the first allocation of 2000, so initialisation fails.
    CompanySlotTable<TestSlot> t(1999);
    EXPECT_FALSE(t.InicializaTabEmpresas());
    EXPECT_EQ(traces, std::vector<std::string>{"InicializaTabEmpresas: Nao conseguiu alocar memoria"});
    traces.clear();
    EXPECT_FALSE(t.AumentaMemTabEmpresaSeNecessario());
    bool asked = false;
    // The predicate must never be asked on an uninitialised table.
    t.CompactaTabEmpresas([&](const TestSlot&) { return asked = true; });
    EXPECT_FALSE(asked);
    EXPECT_FALSE(t.add(make("A", 1)));
    EXPECT_EQ(traces, (std::vector<std::string>{"AumentaMemTabEmpresaSeNecessario: Nao inicializado",
                                                "CompactaTabEmpresas: Nao inicializado"}));
    // Three audits: the failed initialisation and the two "Nao inicializado" traces. add traces
    // nothing.
    EXPECT_EQ(audits, 3);
}

TEST_F(CompanySlotsTest, CompactionKeepsOrderAndReleasesInOrder)
{
    struct Case {
        const char* name;
        std::vector<std::string> codes;
        std::string rejected;   // codes the predicate rejects
        std::vector<std::string> left;
        std::vector<std::string> released;
    } cases[] = {
        {"B and D dropped", {"A", "B", "C", "D"}, "BD", {"A", "C"}, {"B", "D"}},
        {"all kept", {"A", "B", "C", "D"}, "", {"A", "B", "C", "D"}, {}},
        {"all dropped", {"A", "B", "C"}, "ABC", {}, {"A", "B", "C"}},
        {"leading run dropped", {"A", "B", "C", "D", "E"}, "AB", {"C", "D", "E"}, {"A", "B"}},
        {"empty table", {}, "", {}, {}},
    };
    for (const Case& c : cases) {
        CompanySlotTable<TestSlot> t;
        ASSERT_TRUE(t.InicializaTabEmpresas());
        // The payload is the code's original index, so the test can check it moves with its slot.
        for (std::size_t i = 0; i < c.codes.size(); ++i) t.add(make(c.codes[i], static_cast<int>(i)));
        std::vector<std::string> released;
        t.CompactaTabEmpresas(
            [&](const TestSlot& s) { return c.rejected.find(s.code) == std::string::npos; },
            [&](TestSlot& s) {
                // release must see the slot before it is reset, while its payload is still there.
                ASSERT_TRUE(s.payload) << c.name << ": released slot already emptied";
                released.push_back(s.code);
            });
        EXPECT_EQ(released, c.released) << c.name;
        ASSERT_EQ(t.count(), c.left.size()) << c.name;
        for (std::size_t i = 0; i < c.left.size(); ++i) {
            EXPECT_EQ(t[i].code, c.left[i]) << c.name;
            ASSERT_TRUE(t[i].payload) << c.name;
            // The payload travels with its slot.
            const auto from = std::find(c.codes.begin(), c.codes.end(), c.left[i]) - c.codes.begin();
            EXPECT_EQ(*t[i].payload, from) << c.name;
        }
        // Every slot from the new count to one past the old count must be a zero slot, whether it
        // was dropped or moved from.
        for (std::size_t i = c.left.size(); i < c.codes.size() + 1; ++i)
            EXPECT_EQ(t[i], TestSlot{}) << c.name << " slot " << i;
    }
    // Compacting an initialised table traces nothing.
    EXPECT_TRUE(traces.empty());
}

TEST_F(CompanySlotsTest, PredicateSeesTheTableBeforeAnythingMoves)
{
    CompanySlotTable<TestSlot> t;
    ASSERT_TRUE(t.InicializaTabEmpresas());
    for (const char* c : {"A", "B", "C"}) t.add(make(c, 0));
    // Keeps a slot when the slot at the same index, as the table was, is not "A".
    std::vector<std::string> asked;
    t.CompactaTabEmpresas([&](const TestSlot& s) {
        // Pairs each slot asked about with the table entry at the same index. The two match only
        // if nothing has moved yet.
        asked.push_back(s.code + "/" + t[asked.size()].code);
        return s.code != "A";
    });
    // Dropping "A" moves "B" down to index 0.
    EXPECT_EQ(asked, (std::vector<std::string>{"A/A", "B/B", "C/C"}));
    EXPECT_EQ(t.count(), 2u);
    EXPECT_EQ(t[0].code, "B");
}

TEST_F(CompanySlotsTest, CompactionThenGrowthMakesRoom)
{
    // The module's use: a full table that cannot grow is compacted.
    CompanySlotTable<TestSlot> t(2000);
    ASSERT_TRUE(t.InicializaTabEmpresas());
    // Even indices are "idle" and odd ones "busy", 1000 of each.
    for (int i = 0; i < 2000; ++i) t.add(make(i % 2 ? "busy" : "idle", i));
    EXPECT_FALSE(t.AumentaMemTabEmpresaSeNecessario());
    // Keeping the busy slots leaves count 1000, below capacity, so the next call makes room
    // without growing.
    t.CompactaTabEmpresas([](const TestSlot& s) { return s.code == "busy"; });
    EXPECT_EQ(t.count(), 1000u);
    EXPECT_TRUE(t.AumentaMemTabEmpresaSeNecessario());
    EXPECT_EQ(t.add(make("new", 1)), 1000u);
    // Slot 999 holds the last busy slot, originally at index 1999, moved down.
    EXPECT_EQ(*t[999].payload, 1999);
}

}  // namespace
}  // namespace taq
