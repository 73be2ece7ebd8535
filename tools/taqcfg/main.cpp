// taqcfg: plays the switch's administration tool for the qxValmoro plug-in.
// It loads the plug-in with dlopen, calls its routines in the tool's order
// (Initialize, ObtemInformacoes, CallBackInformacoes, then the form or
// DadosEmpresa, Finalize), hosts the "Estabelecimento" form in its own
// window and answers the plug-in's notifications; or runs the bulk export,
// import and clear from the command line.
#include "qxvalmoro.h"
#include "support.h"

#include <QApplication>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Prints the usage text to standard output; parse calls it for --help or -h and then exits with 0.
void usage()
{
    std::puts(
        "usage: taqcfg [Qt options] [--base DIR] [--plugin-file FILE] [--mode DIGIT] [--company CODE]\n"
        "              [--level N] [--screenshot FILE]\n"
        "       taqcfg [Qt options] [--base DIR] [--plugin-file FILE] [--company CODE] [--yes]\n"
        "              export [--all] FILE | import FILE | clear\n"
        "Plays the switch's administration tool for the Valmoro configuration\n"
        "plug-in (libqxValmoro.so): without a command it shows the plug-in's\n"
        "\"Estabelecimento\" screen, where each company's establishment code is set;\n"
        "the commands run the tool's bulk operations on every company (or the one\n"
        "of --company) without a screen.\n"
        "\n"
        "  --base DIR          the switch's base directory (default: $TAQEL_DIR, else\n"
        "                      \"raiz\" of CfTaqel.ini beside the program, else /Taqel)\n"
        "  --plugin-file FILE  the plug-in (default: libqxValmoro.so beside the program,\n"
        "                      else the one built with it)\n"
        "  --mode DIGIT        host mode digit: 2 read-only screen, 8 the company is fixed\n"
        "  --company CODE      company to preselect on the screen; for the commands,\n"
        "                      the only company they touch\n"
        "  --level N           the user's access level (default 1; 2 may only look)\n"
        "  --screenshot FILE   write a picture of the screen to FILE (PNG) and end\n"
        "  --yes               answer the plug-in's questions Yes (default: No, which\n"
        "                      stops an import at its first conflict), and clear every\n"
        "                      company without asking\n"
        "  export FILE         write the companies' codes to FILE, one \"COMPANY;CODE;\"\n"
        "                      per line (companies without a code are left out);\n"
        "                      --all: \"COMPANY;CODE\" for every company\n"
        "  import FILE         set the codes of FILE's lines \"COMPANY;CODE\" (a line with\n"
        "                      a control byte stops the import before anything is written)\n"
        "  clear               remove every company's code (asks first, unless --yes)\n"
        "\n"
        "The base directory must hold config/. The screen needs a display; the\n"
        "commands and --screenshot run without one (on Qt's offscreen platform unless\n"
        "-platform says otherwise). Texts the plug-in passes are Latin-1; taqcfg shows\n"
        "them in UTF-8, and its files are written and read as the plug-in has them.\n"
        "Exit code: 0 done; 1 the plug-in cannot be loaded, the base has no config/,\n"
        "a file cannot be read or written, an import was stopped or a clear not\n"
        "confirmed; 2 wrong command line, or no display for the screen.");
}

// The plug-in's routines.
struct Plugin {
    // Each routine pointer stays null until load binds it. main calls the routines without
    // checking them, and only after load has returned true.
    void* handle = nullptr;
    void (*Initialize)() = nullptr;
    void (*Finalize)() = nullptr;
    void (*ObtemInformacoes)(unsigned char*) = nullptr;
    void (*CallBackInformacoes)(const unsigned char*) = nullptr;
    void (*DadosEmpresa)(unsigned char*) = nullptr;
    void (*CarregaMsg)() = nullptr;
    void (*LeMensagens)(char*, std::int32_t) = nullptr;
    // Returns the form as an untyped pointer, which run_screen treats as a QWidget. The second
    // argument is the parent window.
    void* (*CriaFormulario)(const char*, void*) = nullptr;
    void (*DefineCaixasMensagem)(QxvBoxRoutine) = nullptr;
};

// Looks the symbol up in the loaded library, reports a missing routine by name, and returns
// whether it was found.
template <typename F>
bool bind(void* handle, const char* name, F& fn)
{
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (!fn) std::fprintf(stderr, "taqcfg: the plug-in has no routine %s\n", name);
    return fn != nullptr;
}

bool load(const std::string& path, Plugin& p)
{
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call. RTLD_LOCAL keeps
    // the plug-in's symbols out of the global namespace.
    p.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p.handle) {
        std::fprintf(stderr, "taqcfg: cannot load the plug-in %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    // bind is evaluated before "&& ok", so every routine is looked up even after one is missing.
    // Each missing routine is reported, not just the first.
    bool ok = bind(p.handle, "Initialize", p.Initialize);
    ok = bind(p.handle, "Finalize", p.Finalize) && ok;
    ok = bind(p.handle, "ObtemInformacoes", p.ObtemInformacoes) && ok;
    ok = bind(p.handle, "CallBackInformacoes", p.CallBackInformacoes) && ok;
    ok = bind(p.handle, "DadosEmpresa", p.DadosEmpresa) && ok;
    ok = bind(p.handle, "CarregaMsg", p.CarregaMsg) && ok;
    ok = bind(p.handle, "LeMensagens", p.LeMensagens) && ok;
    ok = bind(p.handle, "CriaFormulario", p.CriaFormulario) && ok;
    ok = bind(p.handle, "DefineCaixasMensagem", p.DefineCaixasMensagem) && ok;
    return ok;
}

// Finds the program through /proc/self/exe, or through argv0 relative to the current directory
// when that link cannot be read. It tries the plug-in beside the program, then in ../lib, and
// otherwise returns the path built into the program.
std::string default_plugin(const char* argv0)
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = argv0;
    for (const fs::path& p : {exe.parent_path() / "libqxValmoro.so", exe.parent_path() / "../lib/libqxValmoro.so"})
        if (fs::exists(p, ec)) return p.string();
    return QXVALMORO_BUILT;
}

// What the tool answers the plug-in.
struct Answers {
    // Copied into the first byte of the plug-in's text on notification 501. It stays '0' without
    // --mode.
    char mode_digit = '0';
    std::string company;      // 8 characters or empty
    bool yes = false;
    // Set only while run_screen runs, so on the command line notifications 100, 300 and 0 do
    // nothing.
    QWidget* window = nullptr;
};
Answers g_answers;   // the notification and box routines are plain C callbacks

// The plug-in calls this through the address written by callback_record, and the first argument is
// ignored. Codes 501 and 301 answer by writing into the plug-in's buffer. Codes 100 and 300 read
// the buffer as Latin-1. Any other code is ignored.
void notify(std::int32_t, std::int32_t code, char* text)
{
    switch (code) {
    case 501:
        text[0] = g_answers.mode_digit;
        break;
    case 301:
        // Exactly 8 bytes are copied, with no terminator. Without --company the plug-in's buffer
        // is left as it was.
        if (g_answers.company.size() == 8) std::memcpy(text, g_answers.company.data(), 8);
        break;
    case 100:
        if (auto* w = g_answers.window) w->setStatusTip(QString::fromLatin1(text));
        // "Ajuda" is the label run_screen puts below the form, so help texts appear both as the
        // status tip and as visible text.
        if (auto* bar = g_answers.window ? g_answers.window->findChild<QLabel*>("Ajuda") : nullptr)
            bar->setText(QString::fromLatin1(text));
        break;
    case 300:
        if (g_answers.window) g_answers.window->setWindowTitle("Configurador Taqel - " + QString::fromLatin1(text));
        break;
    case 0:
        // The close is queued on the event loop rather than done at once, so the window is not
        // torn down while the plug-in's call is still on the stack.
        if (g_answers.window) QTimer::singleShot(0, g_answers.window, [] { g_answers.window->close(); });
        break;
    default:
        break;
    }
}

// The plug-in's boxes on the command line: printed (the plug-in's Latin-1
// shown in UTF-8), questions answered by --yes.
std::int32_t command_line_box(std::int32_t kind, std::int32_t, const char* title, const char* text, const char*,
                              std::int32_t)
{
    // Kind 0 is a plain message: it is printed and 0 is returned. Any other kind is a question,
    // answered 1 with --yes and 0 otherwise, and the answer is printed after the text as Sim or
    // Não.
    std::fprintf(stderr, "%s: %s", QString::fromLatin1(title).toUtf8().constData(),
                 QString::fromLatin1(text).toUtf8().constData());
    if (kind == 0) {
        std::fputc('\n', stderr);
        return 0;
    }
    std::fprintf(stderr, " -> %s\n", g_answers.yes ? "Sim" : "Não");
    return g_answers.yes ? 1 : 0;
}

// Builds the record from zeroed bytes in little-endian order. Level 300 (0x012C) becomes
// tab[63]=0x2C and tab[64]=0x01. On 64-bit the routine's address fills bytes 67 to 74.
std::vector<unsigned char> callback_record(std::int16_t level)
{
    // TTabCallBack, 64-bit layout: level at 63, the routine's address at 67.
    std::vector<unsigned char> tab(115, 0);
    tab[63] = static_cast<unsigned char>(level & 0xFF);
    tab[64] = static_cast<unsigned char>((level >> 8) & 0xFF);
    const auto address = reinterpret_cast<std::uintptr_t>(&notify);
    for (std::size_t i = 0; i < sizeof address; ++i) tab[67 + i] = static_cast<unsigned char>(address >> (8 * i));
    return tab;
}

// TDadosCfg, 64-bit layout; returns the result.
std::int16_t dados_empresa(Plugin& p, int operation, const std::string& company, std::vector<char>& buffer)
{
    // The company goes in bytes 4 to 11: a shorter one stays zero-padded because rec starts
    // zeroed, and a longer one is cut to 8. The capacity goes in bytes 13 to 16 and the buffer's
    // address in bytes 17 to 24, both little-endian. A 65536-byte buffer puts 00 00 01 00 in bytes
    // 13 to 16.
    unsigned char rec[25] = {};
    rec[0] = static_cast<unsigned char>(operation);
    std::memcpy(rec + 4, company.data(), std::min<std::size_t>(company.size(), 8));
    const auto capacity = static_cast<std::uint32_t>(buffer.size());
    for (int i = 0; i < 4; ++i) rec[13 + i] = static_cast<unsigned char>(capacity >> (8 * i));
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    for (std::size_t i = 0; i < sizeof address; ++i) rec[17 + i] = static_cast<unsigned char>(address >> (8 * i));
    p.DadosEmpresa(rec);
    // The plug-in leaves its result as a signed 16-bit little-endian value in bytes 2 and 3; FF FF
    // reads as -1.
    return static_cast<std::int16_t>(rec[2] | (rec[3] << 8));
}

// Operation 3 is used with --all and 0 otherwise. The plug-in fills the buffer that taqcfg then
// writes out line by line.
int run_export(Plugin& p, const std::string& company, bool all, const std::string& file)
{
    std::vector<char> buffer;
    std::int16_t n = -1;
    // Tries 64 KiB, 256 KiB, 1 MiB, 4 MiB, 16 MiB and 64 MiB, retrying only while the result is
    // -1. Any other result ends the loop at once, and -1 after the 64 MiB try is reported as a
    // failed export.
    for (std::size_t size = 64 * 1024; n == -1 && size <= 64u * 1024 * 1024; size *= 4) {
        buffer.assign(size, '\0');
        n = dados_empresa(p, all ? 3 : 0, company, buffer);
    }
    if (n < 0) {
        std::fprintf(stderr, "taqcfg: the export did not complete (result %d)\n", n);
        return 1;
    }
    // Writing to FILE.tmp and renaming it means an existing FILE is replaced only by a complete
    // one. A failed write or rename removes the temporary file and leaves the old FILE alone.
    const std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // The buffer holds NUL-terminated entries one after another, ended by an empty entry or by
        // the end of the buffer. Each entry becomes one line.
        for (std::size_t pos = 0; pos < buffer.size() && buffer[pos] != '\0';) {
            const std::string rec(&buffer[pos]);
            out << rec << "\n";
            pos += rec.size() + 1;
        }
        // The stream is flushed before it is tested, so an error in writing out its buffer is
        // caught before the rename.
        out.flush();
        if (!out) {
            std::fprintf(stderr, "taqcfg: cannot write %s; check the directory and the free space\n", file.c_str());
            fs::remove(tmp);
            return 1;
        }
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        std::fprintf(stderr, "taqcfg: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
        fs::remove(tmp, ec);
        return 1;
    }
    // The count printed is the plug-in's result, not the number of lines written.
    std::printf("%d companies exported to %s\n", n, file.c_str());
    return 0;
}

// A control byte in a line of an import file (a NUL would cut the code the
// plug-in reads); blanks and tabs are not.
bool control_byte(const std::string& line, unsigned char& found)
{
    // "A\x01B" reports 0x01. The tab is exempt like the blank, and DEL (0x7F) counts as a control
    // byte.
    for (const char ch : line) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b < 0x20 && b != '\t') || b == 0x7F) {
            found = b;
            return true;
        }
    }
    return false;
}

// Builds the same layout that export reads: each accepted line followed by a NUL, then one more
// NUL to end the list.
int run_import(Plugin& p, const std::string& company, const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "taqcfg: cannot read %s\n", file.c_str());
        return 1;
    }
    std::vector<char> buffer;
    std::string line;
    int number = 0, refused = 0;
    while (std::getline(in, line)) {
        ++number;
        // Dropping a trailing CR makes CRLF files give the same codes as LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (unsigned char b = 0; control_byte(line, b)) {
            // Every offending line is counted, but only the first 10 are printed. The whole file
            // is checked before the plug-in is called, so any control byte means nothing is
            // imported.
            if (++refused <= 10)
                std::fprintf(stderr, "taqcfg: %s line %d holds the control byte 0x%02X\n", file.c_str(), number, b);
            continue;
        }
        // Lines of only blanks and tabs are skipped and never reach the plug-in.
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        buffer.insert(buffer.end(), line.begin(), line.end());
        buffer.push_back('\0');
    }
    if (in.bad()) {
        std::fprintf(stderr, "taqcfg: cannot read %s\n", file.c_str());
        return 1;
    }
    if (refused > 0) {
        std::fprintf(stderr, "taqcfg: %d line%s of %s hold%s control bytes; nothing was imported\n", refused,
                     refused == 1 ? "" : "s", file.c_str(), refused == 1 ? "s" : "");
        return 1;
    }
    // This NUL ends the list; an empty file gives a one-byte buffer holding just it.
    buffer.push_back('\0');
    const std::int16_t n = dados_empresa(p, 1, company, buffer);
    // -2 is reported as nothing imported. Any other negative result is reported as a stop at a
    // conflict, which is what a No answer to the plug-in's question produces.
    if (n == -2) {
        std::fprintf(stderr, "taqcfg: nothing was imported: the plug-in could not write the codes (its message\n"
                             "above says which file and why)\n");
        return 1;
    }
    if (n < 0) {
        std::fprintf(stderr, "taqcfg: the import was stopped; the codes before the conflict were written\n");
        return 1;
    }
    std::printf("%d codes imported from %s\n", n, file.c_str());
    return 0;
}

// Clearing every company asks first, on standard input, unless --yes.
bool confirm_clear(const std::string& base)
{
    // End of input counts as No. The answer is compared in lower case, so "S", "Sim" and "YES"
    // confirm, while an empty answer or anything else refuses.
    if (g_answers.yes) return true;
    std::fprintf(stderr, "taqcfg: this removes the establishment code of every company in %s. Continue? [s/N] ",
                 base.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) answer.clear();
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "s" || answer == "sim" || answer == "y" || answer == "yes";
}

int run_clear(Plugin& p, const std::string& company, const std::string& base)
{
    // With --company only that company is touched, so nothing is asked.
    if (company.empty() && !confirm_clear(base)) {
        std::fprintf(stderr, "taqcfg: nothing was cleared\n");
        return 1;
    }
    // A clear carries no data, but the record still needs a capacity and an address, so a one-byte
    // buffer is passed.
    std::vector<char> none(1, '\0');
    const std::int16_t n = dados_empresa(p, 2, company, none);
    if (n < 0) {
        std::fprintf(stderr, "taqcfg: nothing was cleared: the plug-in could not write the codes (its message\n"
                             "above says which file and why)\n");
        return 1;
    }
    std::printf("%d companies cleared\n", n);
    return 0;
}

int run_screen(QApplication& app, Plugin& p, const std::string& class_name, const std::string& screenshot)
{
    // The window lives on this stack frame. g_answers.window points to it so that notify can reach
    // it, and it is reset once exec returns.
    QWidget window;
    window.setWindowTitle("Configurador Taqel");
    auto* layout = new QVBoxLayout(&window);
    g_answers.window = &window;
    auto* form = static_cast<QWidget*>(p.CriaFormulario(class_name.c_str(), &window));
    if (!form) {
        std::fprintf(stderr, "taqcfg: the plug-in has no form %s\n", class_name.c_str());
        return 1;
    }
    // Qt::Widget turns the form into a child laid out inside the window instead of a window of its
    // own.
    form->setWindowFlags(Qt::Widget);
    layout->addWidget(form);
    auto* help = new QLabel(&window);
    help->setObjectName("Ajuda");
    layout->addWidget(help);
    window.show();
    if (!screenshot.empty()) {
        // 200 ms after the window is shown, the window is saved as a PNG and the event loop ends
        // with 0 on success or 1 on failure; that value becomes exec's return. The lambda's
        // references stay valid because exec runs inside this frame.
        QTimer::singleShot(200, &window, [&] {
            const bool ok = window.grab().save(QString::fromStdString(screenshot), "PNG");
            if (!ok) std::fprintf(stderr, "taqcfg: cannot write %s\n", screenshot.c_str());
            app.exit(ok ? 0 : 1);
        });
    }
    const int rc = app.exec();
    g_answers.window = nullptr;
    return rc;
}

// The options Qt takes out of the command line (with one dash or two):
// those with a value, then those without.
bool qt_option(std::string_view a, bool& has_value)
{
    // An option listed here is left for QApplication; with has_value set, the caller also skips
    // the argument that follows. "-platform x" and "--platform x" match alike, while
    // qmljsdebugger= carries its value inside the same argument.
    static constexpr std::string_view kWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                                      "qwindowgeometry", "qwindowtitle", "qwindowicon", "display",
                                                      "geometry", "title", "name", "session", "style", "stylesheet"};
    static constexpr std::string_view kFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
    if (a.size() < 2 || a[0] != '-') return false;
    a.remove_prefix(a.rfind("--", 0) == 0 ? 2 : 1);
    if (a.rfind("qmljsdebugger=", 0) == 0) {
        has_value = false;
        return true;
    }
    for (std::string_view o : kWithValue)
        if (a == o) return has_value = true;
    for (std::string_view o : kFlags)
        if (a == o) {
            has_value = false;
            return true;
        }
    return false;
}

struct Options {
    std::string plugin_path, base, command, file, screenshot;
    long level = 1;
    bool all = false;
    bool platform_chosen = false;
};

// Reads the command line before Qt starts, so that a wrong one is said
// even where no display can be opened. -1 to go on, else the exit code.
int parse(int argc, char** argv, Options& o)
{
    std::string level_text = "1";
    // A QT_QPA_PLATFORM already set in the environment counts as a chosen platform, so main leaves
    // it alone.
    o.platform_chosen = std::getenv("QT_QPA_PLATFORM") != nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool has_value = false;
        // Takes the next argument and advances i past it, so the value is not read again as an
        // argument. It fails when the option is last.
        const auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "taqcfg: %s needs a value\n", a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (qt_option(a, has_value)) {
            if (a == "-platform" || a == "--platform") o.platform_chosen = true;
            // The values of Qt options are only skipped here; they stay in argv for QApplication.
            if (has_value && !value(v)) return 2;
        } else if (a == "--plugin-file") {
            if (!value(o.plugin_path)) return 2;
        } else if (a == "--base") {
            if (!value(o.base)) return 2;
        } else if (a == "--mode") {
            if (!value(v)) return 2;
            if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
                std::fprintf(stderr, "taqcfg: --mode takes one digit\n");
                return 2;
            }
            g_answers.mode_digit = v[0];
        } else if (a == "--company") {
            if (!value(g_answers.company)) return 2;
            if (g_answers.company.size() != 8) {
                std::fprintf(stderr, "taqcfg: a company code has 8 characters\n");
                return 2;
            }
        } else if (a == "--level") {
            if (!value(level_text)) return 2;
        } else if (a == "--screenshot") {
            if (!value(o.screenshot)) return 2;
        } else if (a == "--yes") g_answers.yes = true;
        else if (a == "--all") o.all = true;
        else if (o.command.empty() && (a == "export" || a == "import" || a == "clear")) {
            o.command = a;
        } else if ((o.command == "export" || o.command == "import") && o.file.empty() && a.rfind("-", 0) != 0) {
            o.file = a;
        } else {
            std::fprintf(stderr, "taqcfg: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if ((o.command == "export" || o.command == "import") && o.file.empty()) {
        std::fprintf(stderr, "taqcfg: %s needs a file\n", o.command.c_str());
        return 2;
    }
    char* end = nullptr;
    // The level is checked after the loop, so the last --level given wins. "12x" fails the end
    // check, "40000" is over 32767, and an empty value fails too.
    o.level = std::strtol(level_text.c_str(), &end, 10);
    if (level_text.empty() || *end != '\0' || o.level < 0 || o.level > 32767) {
        std::fprintf(stderr, "taqcfg: --level takes a number from 0 to 32767\n");
        return 2;
    }
    return -1;
}

// Qt ends the process when it cannot open its platform (no display, no
// platform plug-in); while the application starts, that is said plainly.
QtMessageHandler g_qt_handler = nullptr;
bool g_wants_screen = false;
// Non-fatal messages go on to the handler that was installed before. A fatal one is printed with a
// hint that depends on the mode, and then _Exit(2) ends the process without running exit handlers
// or destructors.
void starting_qt(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        if (g_qt_handler) g_qt_handler(type, context, text);
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(text));
    if (g_wants_screen)
        std::fputs("taqcfg: the screen needs a display, and none could be opened; the commands export,\n"
                   "import and clear run without one (or give -platform offscreen)\n", stderr);
    else
        std::fputs("taqcfg: Qt could not start its platform (see above)\n", stderr);
    std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const int rc = parse(argc, argv, o); rc >= 0) return rc;
    // The screen is shown only when there is neither a command nor --screenshot.
    const bool screen = o.command.empty() && o.screenshot.empty();
    if (!o.platform_chosen) {
        if (!screen) {
            // The commands and --screenshot draw nothing on a display.
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        } else if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
            std::fprintf(stderr, "taqcfg: the screen needs a display (DISPLAY and WAYLAND_DISPLAY are not set); the\n"
                                 "commands export, import and clear run without one\n");
            return 2;
        }
    }
    // --base travels as TAQEL_DIR, so the lookup below and the environment read afterwards agree
    // on the same base.
    if (!o.base.empty()) setenv("TAQEL_DIR", o.base.c_str(), 1);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const char* dir = std::getenv("TAQEL_DIR");
    const std::string base = LerRaizPathTaqel(ec ? std::string(argv[0]) : exe.string(), dir ? dir : "");
    if (!fs::is_directory(base + "/config", ec)) {
        std::fprintf(stderr, "taqcfg: %s has no config/ directory: it is not the switch's base directory (see --base)\n",
                     base.c_str());
        return 1;
    }
    if (o.plugin_path.empty()) o.plugin_path = default_plugin(argv[0]);

    g_wants_screen = screen;
    // The fatal-message handler covers only the construction of QApplication; the previous handler
    // is restored right after it.
    g_qt_handler = qInstallMessageHandler(&starting_qt);
    QApplication app(argc, argv);
    qInstallMessageHandler(g_qt_handler);

    Plugin p;
    if (!load(o.plugin_path, p)) return 1;
    p.Initialize();
    unsigned char info[QXV_INFO_SIZE] = {};
    p.ObtemInformacoes(info);
    // The form's class name is read at offset 435 of the info block. strnlen caps it at 33 bytes,
    // so no terminator is needed there.
    const std::string class_name(reinterpret_cast<const char*>(info + 435), strnlen(reinterpret_cast<const char*>(info + 435), 33));
    // parse already limits the level to 0..32767, so the conversion to 16 bits keeps its value.
    const std::vector<unsigned char> tab = callback_record(static_cast<std::int16_t>(o.level));
    p.CallBackInformacoes(tab.data());

    int rc = 0;
    if (o.command.empty()) {
        rc = run_screen(app, p, class_name, o.screenshot);
    } else {
        // The message boxes are redirected only for the commands; the screen keeps the plug-in's
        // own boxes.
        p.DefineCaixasMensagem(&command_line_box);
        if (o.command == "export") rc = run_export(p, g_answers.company, o.all, o.file);
        else if (o.command == "import") rc = run_import(p, g_answers.company, o.file);
        else rc = run_clear(p, g_answers.company, base);
    }
    // Finalize runs after the screen and after every command, whatever its result, once the
    // plug-in has loaded.
    p.Finalize();
    return rc;
}
