/* ruxal: INI files kept in a protected form on disk.
 *
 * A protected file is the byte-for-byte image of an INI text file passed
 * through a keyed byte-chaining transform: same length, no header, no
 * checksum. A key is a text of at least 8 characters of which the first 8
 * bytes are used; the library keeps no key.
 *
 * The library is loaded at run time (dlopen) and its seven functions are
 * bound by these plain names; the pointer types below are what a loader
 * binds them to. Files of 65,536 bytes or more are refused everywhere, and
 * so is anything that is not a regular file (without blocking on a FIFO).
 *
 * A wrong key does not fail the transform, it decodes into other bytes; the
 * functions that write refuse (0) when the text they would write from is
 * not INI text (see docs/ruxal.md), so a wrong key changes no file. A file
 * replaced by a write is locked on its first byte from the read to the
 * rename, so writers in several processes lose nothing, and it keeps its
 * owner, group and mode.
 */
#ifndef RUXAL_H
#define RUXAL_H

#ifdef __cplusplus
extern "C" {
#endif

#define RUXAL_EXPORT __attribute__((visibility("default")))

/* Writes the protected form of the plain file to "<name>.bin" in the current
 * directory, <name> being the file's name without directory and extension.
 * 1 on success; 0 for a missing path, a key shorter than 8 characters, a
 * missing, empty or too large file, a file that is not INI text (one
 * protected already, say), an output that would be the input itself, or a
 * failed write (nothing is left half-written: the previous file of that
 * name, if any, stays as it was). */
RUXAL_EXPORT int Ruxal(const char* plain_path, const char* key);

/* The reverse: writes the plain form of a protected file to "<name>.ini" in
 * the current directory, always as a new file readable by its owner only (a
 * file or symbolic link of that name is replaced, never written through).
 * 0 also when the key does not decode the file into INI text and when the
 * output would be the input itself. 1 or 0. */
RUXAL_EXPORT int OpMem(const char* protected_path, const char* key);

/* Sets section/name = value inside an existing protected file. The file is
 * replaced atomically; its plain form never reaches the disk. 0, the file
 * unchanged, when the key does not decode it into INI text. 1 or 0. */
RUXAL_EXPORT int EscreverArquivoVar(const char* protected_path, const char* key, const char* section,
                                    const char* name, const char* value);

/* Opens a protected file read-only in memory. Slot 0-255; -1 when all 256
 * slots are taken or memory runs out; -2 when the file cannot be read (also
 * a missing path or a key shorter than 8 characters, an empty file, or one
 * of 65,536 bytes or more). */
RUXAL_EXPORT short AbrirArquivo(const char* protected_path, const char* key);

/* Releases a slot; its plain content is wiped. 0; -1 for a slot outside
 * 0-255. Closing an empty slot is harmless. */
RUXAL_EXPORT short FecharArquivo(short slot);

/* Copies into out (at most out_size - 1 characters, always terminated) the
 * value of key name in section of an open file; returns the number of
 * characters copied, 0 when the key is missing, -1 for a slot that is not
 * open, a missing argument or out_size below 1. Section and key names match
 * without regard to case; see the format notes in docs/ruxal.md. */
RUXAL_EXPORT int LerArquivoVar(short slot, const char* section, const char* name, char* out, int out_size);

/* Writes the section names of an open file into out, each followed by a
 * NUL, with one more NUL after the last, within out_size bytes (a name that
 * does not fit ends the list). Returns the number of names, -1 for a slot
 * that is not open, a missing buffer or a zero size. */
RUXAL_EXPORT int LerArquivoSecs(short slot, char* out, unsigned short out_size);

typedef int (*RuxalConvertFn)(const char*, const char*);
typedef int (*RuxalWriteFn)(const char*, const char*, const char*, const char*, const char*);
typedef short (*RuxalOpenFn)(const char*, const char*);
typedef short (*RuxalCloseFn)(short);
typedef int (*RuxalReadVarFn)(short, const char*, const char*, char*, int);
typedef int (*RuxalReadSecsFn)(short, char*, unsigned short);

#ifdef __cplusplus
}
#endif

#endif
