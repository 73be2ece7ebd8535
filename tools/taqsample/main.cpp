// taqsample: lays out a sample switch installation (a base directory with the
// configuration files the module reads at start-up) for the demo and for
// trying the module by hand.
#include "qx_file.h"
#include "qx_inifile.h"
#include "rot_arqs/comuniccnf.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void usage(std::FILE* out)
{
    std::fputs("usage: taqsample [--force] BASEDIR\n"
               "Creates a sample installation of the switch for the Valmoro module below BASEDIR:\n"
               "  config/audit.ini        audit on for module 52\n"
               "  config/valmoro.ini      establishment codes of the sample companies\n"
               "  config/bandeiras.ini    card-brand mode off\n"
               "  aplic.win/comuniccnf.bin  the switch's communication configuration (scrambled)\n"
               "  audit/, tmp/, erro/     working folders\n"
               "An existing file is left as it is unless --force is given.\n",
               out);
}

bool write(const std::string& base, const std::string& rel, const std::string& data, bool force)
{
    std::string path = base + "/" + rel;
    if (!force && qx::path_exists(path)) {
        std::printf("kept     %s\n", rel.c_str());
        return true;
    }
    std::string dir = path.substr(0, path.rfind('/'));
    if (qx::make_dirs(dir) != QX_OK || qx::write_file_atomic(path, data) != QX_OK) {
        std::fprintf(stderr, "taqsample: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("written  %s\n", rel.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool force = false;
    std::string base;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--force") == 0) force = true;
        else if (base.empty()) base = argv[i];
        else {
            usage(stderr);
            return 2;
        }
    }
    if (base.empty()) {
        usage(stderr);
        return 2;
    }
    bool ok = qx::make_dirs(base) == QX_OK;
    ok = ok && write(base, "config/audit.ini",
                     "[Geral]\r\nDiretorioAudit=/taqel/./audit\r\nEstadoPadraoAudit=1\r\n"
                     "[ControleAudit]\r\n52=1\r\n",
                     force);
    ok = ok && write(base, "config/valmoro.ini",
                     "[GERAL]\r\nCodigoEstabelecimento=000000000000001\r\n"
                     "[LOJA0001]\r\nCodigoEstabelecimento=000000000012345\r\n"
                     "[LOJA0002]\r\nCodigoEstabelecimento=1234\r\n",
                     force);
    ok = ok && write(base, "config/bandeiras.ini", "[Geral]\r\nHabilitaBandeira=0\r\n", force);
    ok = ok && write(base, "aplic.win/comuniccnf.bin",
                     taq::comuniccnf_scramble("[052]\r\nnomecurtoimutavel=VALMORO\r\n"), force);
    for (const char* d : {"audit", "tmp", "erro"}) ok = ok && qx::make_dirs(base + "/" + d) == QX_OK;
    if (!ok) return 1;
    std::printf("sample installation ready in %s\n", base.c_str());
    return 0;
}
