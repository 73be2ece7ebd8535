// taqmsg: shows the operator messages the module left for the switch's
// console (tmp/arq_NNNN.msg below the base directory), in the order the
// console collects them, and optionally collects them (--remove).
#include "console_messages.h"
#include "options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes the help text to the given stream; main passes stdout, and only for --help, where the
// exit code is 0.
void usage(std::FILE* out)
{
    std::fputs("usage: taqmsg [--base DIR] [--remove]\n"
               "Shows the operator messages the module left for the switch's console in\n"
               "DIR/tmp (files arq_0000.msg to arq_0249.msg), one line each in the order\n"
               "the console collects them: the file, the date and time the module raised\n"
               "it (\"-\" when the text was too long to carry it), the module's short name,\n"
               "the text. A text starting \"[N mensagens perdidas]\" tells that N messages\n"
               "before it found no free file and were lost.\n"
               "Card numbers in the texts are masked. While the console does not collect\n"
               "them, the module keeps at most 250; further messages are dropped.\n"
               "\n"
               "  --base DIR   the switch's base directory (default: $TAQEL_DIR, else /Taqel)\n"
               "  --remove     remove each message after showing it, as the console does\n"
               "\n"
               "Exit code: 0 when every file was read (also when there is none); 1 when the\n"
               "base directory is missing, a file or folder may not be read (\"permission\n"
               "denied\") or a file is not a message (it is named and left in place);\n"
               "2 when the command line is wrong.\n",
               out);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string base;
    bool remove = false;
    taq::standin::OptionReader opt(argc, argv);
    // Anything other than help, --base with a value or --remove ends parsing with exit code 2, so
    // a --base with no value is reported by the final branch as an unknown argument.
    while (opt.next()) {
        const std::string& a = opt.arg();
        if (opt.is_help()) {
            usage(stdout);
            return 0;
        } else if (a == "--base" && opt.has_value()) {
            base = opt.value();
        } else if (a == "--remove") {
            remove = true;
        } else {
            std::fprintf(stderr, "taqmsg: unknown argument or missing value: %s (see taqmsg --help)\n", a.c_str());
            return 2;
        }
    }
    base = taq::standin::base_directory(base);
    // When the base cannot be entered the tool exits 1 before any message is read.
    if (!taq::standin::enter_base("taqmsg", base)) return 1;
    const std::string dir = base + "/tmp";
    // Collects both the read problems from read_operator_messages and the unlink failures below;
    // any entry makes the exit code 1.
    std::vector<std::string> problems;
    const std::vector<taq::standin::OperatorMessage> messages = taq::standin::read_operator_messages(dir, problems);
    for (const auto& m : messages) {
        // The name is rebuilt from the slot, so the unlink below targets the same file whose line
        // was just printed.
        const std::string name = taq::standin::operator_message_name(m.slot);
        // %-19s pads the date to 19 columns so the module names line up; an empty raised value
        // prints as "-".
        std::printf("%s  %-19s  [%s] %s\n", name.c_str(), m.raised.empty() ? "-" : m.raised.c_str(), m.module.c_str(),
                    m.text.c_str());
        // Removal follows printing, so a message that cannot be removed is still shown; the
        // failure is recorded with strerror(errno) and the loop goes on.
        if (remove && ::unlink((dir + "/" + name).c_str()) != 0)
            problems.push_back(dir + "/" + name + ": cannot be removed (" + std::strerror(errno) + ")");
    }
    // Printed only when nothing was read and nothing failed, so an unreadable folder is never
    // reported as empty.
    if (messages.empty() && problems.empty()) std::printf("no operator messages in %s\n", dir.c_str());
    for (const std::string& p : problems) std::fprintf(stderr, "taqmsg: %s\n", p.c_str());
    // A problem makes the exit code 1 even when messages were shown.
    return problems.empty() ? 0 : 1;
}
