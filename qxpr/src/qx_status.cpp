/*
 * Turns status codes into printable names and translates errno values into the QxStatus family, so
 * file code can report a system failure as one of a few statuses. qx_status_from_errno folds many
 * errno values onto a small set and sends everything else to QX_ERROR_GENERIC, and
 * qx_status_last_error applies it to the current errno. The name table stands apart from the errno
 * mapping: it names many codes that qx_status_from_errno never produces.
 */
#include "qx_status.h"

#include <cerrno>

// Returns a name for any int, so callers may pass raw codes from anywhere; the result views a
// string literal and stays valid for the whole program.
std::string_view qx_status_name(int code)
{
    switch (code) {
    // Success is named QX_SUCCESS rather than after its enumerator, and the test expects this
    // spelling for code 0.
    case QX_OK: return "QX_SUCCESS";
    case QX_EPERM: return "QX_EPERM";
    case QX_ENOENT: return "QX_ENOENT";
    case QX_ESRCH: return "QX_ESRCH";
    case QX_EINTR: return "QX_EINTR";
    case QX_EIO: return "QX_EIO";
    case QX_ENXIO: return "QX_ENXIO";
    case QX_E2BIG: return "QX_E2BIG";
    case QX_ENOEXEC: return "QX_ENOEXEC";
    case QX_EBADF: return "QX_EBADF";
    case QX_ECHILD: return "QX_ECHILD";
    case QX_EAGAIN: return "QX_EAGAIN";
    case QX_ENOMEM: return "QX_ENOMEM";
    case QX_EACCES: return "QX_EACCES";
    case QX_EFAULT: return "QX_EFAULT";
    case QX_ENOTBLK: return "QX_ENOTBLK";
    case QX_EBUSY: return "QX_EBUSY";
    case QX_EEXIST: return "QX_EEXIST";
    case QX_EXDEV: return "QX_EXDEV";
    case QX_ENODEV: return "QX_ENODEV";
    case QX_ENOTDIR: return "QX_ENOTDIR";
    case QX_EISDIR: return "QX_EISDIR";
    case QX_EINVAL: return "QX_EINVAL";
    case QX_ENFILE: return "QX_ENFILE";
    case QX_EMFILE: return "QX_EMFILE";
    case QX_ENOTTY: return "QX_ENOTTY";
    case QX_ETXTBSY: return "QX_ETXTBSY";
    case QX_EFBIG: return "QX_EFBIG";
    case QX_ENOSPC: return "QX_ENOSPC";
    case QX_ESPIPE: return "QX_ESPIPE";
    case QX_EROFS: return "QX_EROFS";
    case QX_EMLINK: return "QX_EMLINK";
    case QX_EPIPE: return "QX_EPIPE";
    case QX_EDOM: return "QX_EDOM";
    case QX_ERANGE: return "QX_ERANGE";
    case QX_EDEADLK: return "QX_EDEADLK";
    case QX_ENAMETOOLONG: return "QX_ENAMETOOLONG";
    case QX_ENOLCK: return "QX_ENOLCK";
    case QX_ENOSYS: return "QX_ENOSYS";
    case QX_ENOTEMPTY: return "QX_ENOTEMPTY";
    case QX_ELOOP: return "QX_ELOOP";
    case QX_ENOMSG: return "QX_ENOMSG";
    case QX_EIDRM: return "QX_EIDRM";
    case QX_ECHRNG: return "QX_ECHRNG";
    case QX_EL2NSYNC: return "QX_EL2NSYNC";
    case QX_EL3HLT: return "QX_EL3HLT";
    case QX_EL3RST: return "QX_EL3RST";
    case QX_ELNRNG: return "QX_ELNRNG";
    case QX_EUNATCH: return "QX_EUNATCH";
    case QX_ENOCSI: return "QX_ENOCSI";
    case QX_EL2HLT: return "QX_EL2HLT";
    case QX_EBADE: return "QX_EBADE";
    case QX_EBADR: return "QX_EBADR";
    case QX_EXFULL: return "QX_EXFULL";
    case QX_ENOANO: return "QX_ENOANO";
    case QX_EBADRQC: return "QX_EBADRQC";
    case QX_EBADSLT: return "QX_EBADSLT";
    case QX_EBFONT: return "QX_EBFONT";
    case QX_ENOSTR: return "QX_ENOSTR";
    case QX_ENODATA: return "QX_ENODATA";
    case QX_ETIME: return "QX_ETIME";
    case QX_ENOSR: return "QX_ENOSR";
    case QX_ENONET: return "QX_ENONET";
    case QX_ENOPKG: return "QX_ENOPKG";
    case QX_EREMOTE: return "QX_EREMOTE";
    case QX_ENOLINK: return "QX_ENOLINK";
    case QX_EADV: return "QX_EADV";
    case QX_ESRMNT: return "QX_ESRMNT";
    case QX_ECOMM: return "QX_ECOMM";
    case QX_EPROTO: return "QX_EPROTO";
    case QX_EMULTIHOP: return "QX_EMULTIHOP";
    case QX_EDOTDOT: return "QX_EDOTDOT";
    case QX_EBADMSG: return "QX_EBADMSG";
    case QX_EOVERFLOW: return "QX_EOVERFLOW";
    case QX_ENOTUNIQ: return "QX_ENOTUNIQ";
    case QX_EBADFD: return "QX_EBADFD";
    case QX_EREMCHG: return "QX_EREMCHG";
    case QX_ELIBACC: return "QX_ELIBACC";
    case QX_ELIBBAD: return "QX_ELIBBAD";
    case QX_ELIBSCN: return "QX_ELIBSCN";
    case QX_ELIBMAX: return "QX_ELIBMAX";
    case QX_ELIBEXEC: return "QX_ELIBEXEC";
    case QX_EILSEQ: return "QX_EILSEQ";
    case QX_ERESTART: return "QX_ERESTART";
    case QX_ESTRPIPE: return "QX_ESTRPIPE";
    case QX_EUSERS: return "QX_EUSERS";
    case QX_ENOTSOCK: return "QX_ENOTSOCK";
    case QX_EDESTADDRREQ: return "QX_EDESTADDRREQ";
    case QX_EMSGSIZE: return "QX_EMSGSIZE";
    case QX_EPROTOTYPE: return "QX_EPROTOTYPE";
    case QX_ENOPROTOOPT: return "QX_ENOPROTOOPT";
    case QX_EPROTONOSUPPORT: return "QX_EPROTONOSUPPORT";
    case QX_ESOCKTNOSUPPORT: return "QX_ESOCKTNOSUPPORT";
    case QX_EOPNOTSUPP: return "QX_EOPNOTSUPP";
    case QX_EPFNOSUPPORT: return "QX_EPFNOSUPPORT";
    case QX_EAFNOSUPPORT: return "QX_EAFNOSUPPORT";
    case QX_EADDRINUSE: return "QX_EADDRINUSE";
    case QX_EADDRNOTAVAIL: return "QX_EADDRNOTAVAIL";
    case QX_ENETDOWN: return "QX_ENETDOWN";
    case QX_ENETUNREACH: return "QX_ENETUNREACH";
    case QX_ENETRESET: return "QX_ENETRESET";
    case QX_ECONNABORTED: return "QX_ECONNABORTED";
    case QX_ECONNRESET: return "QX_ECONNRESET";
    case QX_ENOBUFS: return "QX_ENOBUFS";
    case QX_EISCONN: return "QX_EISCONN";
    case QX_ENOTCONN: return "QX_ENOTCONN";
    case QX_ESHUTDOWN: return "QX_ESHUTDOWN";
    case QX_ETOOMANYREFS: return "QX_ETOOMANYREFS";
    case QX_ETIMEDOUT: return "QX_ETIMEDOUT";
    case QX_ECONNREFUSED: return "QX_ECONNREFUSED";
    case QX_EHOSTDOWN: return "QX_EHOSTDOWN";
    case QX_EHOSTUNREACH: return "QX_EHOSTUNREACH";
    case QX_EALREADY: return "QX_EALREADY";
    case QX_EINPROGRESS: return "QX_EINPROGRESS";
    case QX_ESTALE: return "QX_ESTALE";
    case QX_EUCLEAN: return "QX_EUCLEAN";
    case QX_ENOTNAM: return "QX_ENOTNAM";
    case QX_ENAVAIL: return "QX_ENAVAIL";
    case QX_EISNAM: return "QX_EISNAM";
    case QX_EREMOTEIO: return "QX_EREMOTEIO";
    case QX_EDQUOT: return "QX_EDQUOT";
    case QX_FINISHED: return "QX_FINISHED";
    case QX_CONTINUE: return "QX_CONTINUE";
    case QX_NOTFOUND: return "QX_NOTFOUND";
    case QX_NEGREQUEST: return "QX_NEGREQUEST";
    case QX_EINTEGRITY: return "QX_EINTEGRITY";
    case QX_ABANDONED: return "QX_ABANDONED";
    case QX_ERROR_SHARING_VIOLATION: return "QX_ERROR_SHARING_VIOLATION";
    case QX_ERROR_GENERIC: return "QX_ERROR_GENERIC";
    // Any code not listed, such as a gap in the numbering or a negative value like -1, gets this
    // one name, so two unknown codes print alike and the number itself is not shown.
    default: return "QX_ERROR_UNKNOWN";
    }
}

// Many-to-one: callers learn only the broad class of a failure, and the exact errno is gone once
// mapped, so keep errno alongside if the precise cause matters.
QxStatus qx_status_from_errno(int err)
{
    switch (err) {
    // Zero maps to success, so a caller that may find errno still at 0 after a failure must pass a
    // real error instead, as SyncGroup::sync_all does with EIO.
    case 0: return QX_OK;
    // A missing path component (ENOTDIR) is reported the same as a missing file.
    case ENOENT:
    case ENOTDIR: return QX_ENOENT;
    // Permission, read-only file system and lock contention all read as access denied, so a caller
    // cannot tell a held lock from a permission problem by the status alone.
    case EACCES:
    case EPERM:
    case EROFS:
    case EAGAIN:   // a byte-range lock held by somebody else
    case ENOLCK: return QX_EACCES;
    // A file or resource in use is a sharing violation rather than an access error.
    case ETXTBSY:
    case EBUSY: return QX_ERROR_SHARING_VIOLATION;
    case EEXIST: return QX_EEXIST;
    case ENOMEM: return QX_ENOMEM;
    case ETIMEDOUT: return QX_ETIMEDOUT;
    // Everything else, EINTR, EIO, EINVAL and ENOSPC included, collapses to QX_ERROR_GENERIC;
    // callers that retry on EINTR must test errno before mapping, as sync_data in SyncGroup does.
    default: return QX_ERROR_GENERIC;
    }
}

// Reads errno as it stands, so it must run right after the failing call, before any other call
// that may overwrite errno; errno is per thread, so other threads do not disturb it.
QxStatus qx_status_last_error() { return qx_status_from_errno(errno); }
