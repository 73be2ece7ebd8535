// The library's C exports. The library keeps one state per process (its
// lock and its table of open files), made when the library is loaded and
// released, open files wiped, when it is unloaded; callers reach it only
// through these functions.
#include "ruxal.h"
#include "ruxal_core.h"

namespace {

ruxal::Library& library()
{
    static ruxal::Library instance;
    return instance;
}

// Made at load time, so that the first calls from two threads do not race to
// make it.
[[maybe_unused]] ruxal::Library& loaded = library();

}  // namespace

extern "C" {

int Ruxal(const char* plain_path, const char* key) { return library().protect_file(plain_path, key); }

int OpMem(const char* protected_path, const char* key) { return library().unprotect_file(protected_path, key); }

int EscreverArquivoVar(const char* protected_path, const char* key, const char* section, const char* name,
                       const char* value)
{
    return library().write_value(protected_path, key, section, name, value);
}

short AbrirArquivo(const char* protected_path, const char* key) { return library().open(protected_path, key); }

short FecharArquivo(short slot) { return library().close(slot); }

int LerArquivoVar(short slot, const char* section, const char* name, char* out, int out_size)
{
    return library().read_value(slot, section, name, out, out_size);
}

int LerArquivoSecs(short slot, char* out, unsigned short out_size)
{
    return library().read_sections(slot, out, out_size);
}

}  // extern "C"
