// A module for the fuzz targets: a sample installation in a fresh directory
// under /tmp (the working directory while the world lives), the transaction log, a manual
// clock, in-process channels and the given companies open.
#pragma once

#include "txlog/txlog.h"
#include "testutil/test_ports.h"
#include "qx_clock.h"
#include "pdv/abre_pdv.h"
#include "core/module.h"
#include "testutil/request_test_util.h"
#include "tables/sample_installation.h"
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

namespace taq::fuzzing {

struct ModuleWorld {
    testsupport::TempWorkDir work;   // first: outlives the module
    qx::ManualClock clock;
    InProcessPdvChannel pdv;
    InProcessHostChannel host;
    std::unique_ptr<testing::TestModule> m;

    ModuleWorld(const char* name, std::initializer_list<const char*> open_companies) : work(name, "/tmp")
    {
        clock.set_local(2026, 12, 12, 10, 0, 0);
        for (const auto& c : sample::default_companies())
            if (sample::add_company(".", c, clock.local(), true) != QX_OK) std::abort();
        m = std::make_unique<testing::TestModule>(Environment{clock, pdv, host});
        if (!define_transaction_log(*m)) std::abort();
        for (const char* code : open_companies) {
            m->request = testing::make_request({}, 1, 56, "TERM0001", code);
            auto slot = m->carrying(abre_pdv, m->request);
            if (!slot) std::abort();
            m->companies.at(*slot).state = kCompanyOpen;
            clear_after_message(*m);
        }
    }
};

}  // namespace taq::fuzzing
