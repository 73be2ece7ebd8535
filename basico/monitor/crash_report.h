// On a fatal signal, writes a short report (build tag, signal, time) to the
// crash-dump file and lets the signal end the process as usual.
#pragma once

#include <string>

namespace taq {
void install_crash_report(const std::string& dump_path, const std::string& build_tag);
}
