/*
 * Manages the audit key and enciphers each audit record. AuditKey holds 32 bytes and a valid flag,
 * and wipes the bytes on clear, on destruction and in a moved-from source. load accepts only a
 * file of exactly 32 bytes. load_or_create first makes random bytes, writes them to a temporary
 * file and links that file into place without replacing anything, then loads whichever key is on
 * disk. audit_crypt builds the counter block from audit_record_iv and runs AES-256-CTR in place,
 * so the same call enciphers and deciphers.
 */
#include "rot_arqs/audit_cipher.h"

#include "qx_file.h"

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/sha256.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace taq {

namespace {

// Closes the descriptor when it goes out of scope unless release has handed it over; -1 means
// there is nothing to close.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Returns the directory part of a path: "key" gives ".", "/key" gives "/", and "/a/b/key" gives
// "/a/b".
std::string parent_dir(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Fills out with n random bytes from a generator seeded by the system's
// entropy source.
bool random_bytes(std::uint8_t* out, std::size_t n)
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    // The seed takes the personalization text without its terminating NUL, hence the minus one.
    static const unsigned char kPersonal[] = "taq-audit-key";
    bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonal, sizeof kPersonal - 1) == 0 &&
              mbedtls_ctr_drbg_random(&drbg, out, n) == 0;
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return ok;
}

}  // namespace

AuditKey::~AuditKey() { clear(); }

AuditKey::AuditKey(AuditKey&& other) noexcept
{
    // The source is cleared after the copy, so only one object holds live key bytes.
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    valid_ = other.valid_;
    other.clear();
}

AuditKey& AuditKey::operator=(AuditKey&& other) noexcept
{
    if (this != &other) {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        valid_ = other.valid_;
        other.clear();
    }
    return *this;
}

void AuditKey::clear()
{
    qx::secure_zero(bytes_, sizeof bytes_);
    valid_ = false;
}

QxStatus AuditKey::from_bytes(const std::uint8_t* bytes, std::size_t size, AuditKey& out)
{
    // out is cleared first, so every failure leaves it invalid.
    out.clear();
    if (bytes == nullptr || size != kAuditKeySize) return QX_EINVAL;
    std::memcpy(out.bytes_, bytes, kAuditKeySize);
    out.valid_ = true;
    return QX_OK;
}

QxStatus AuditKey::load(const std::string& path, AuditKey& out)
{
    out.clear();
    // A FIFO or a device where the key should be is refused, never waited on.
    int fd = qx::open_regular_file(path, O_RDONLY);
    if (fd < 0) return qx::open_status(errno);
    FdCloser closer(fd);
    // One byte more than a key, to tell a longer file from a key.
    std::uint8_t buf[kAuditKeySize + 1];
    std::size_t got = 0;
    // The loop stops at 33 bytes or at end of file; EINTR retries, and any other error wipes the
    // partial bytes before returning.
    while (got < sizeof buf) {
        ssize_t r = ::read(fd, buf + got, sizeof buf - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            qx::secure_zero(buf, sizeof buf);
            return qx_status_from_errno(errno);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // Any count other than exactly 32, including an empty file, is reported as QX_EINTEGRITY.
    QxStatus rc = QX_EINTEGRITY;
    if (got == kAuditKeySize) {
        std::memcpy(out.bytes_, buf, kAuditKeySize);
        out.valid_ = true;
        rc = QX_OK;
    }
    qx::secure_zero(buf, sizeof buf);
    return rc;
}

QxStatus AuditKey::load_or_create(const std::string& path, AuditKey& out)
{
    QxStatus rc = load(path, out);
    // Only a missing file leads to creation; every other result, including a wrong size, is
    // returned as it is.
    if (rc != QX_ENOENT) return rc;

    std::string dir = parent_dir(path);
    QxStatus made = qx::make_dirs(dir);
    if (made != QX_OK) return made;
    std::string tmp;
    int fd = qx::make_temp_file(dir, "audit_key_", ".tmp", tmp);
    if (fd < 0) return qx_status_from_errno(errno);
    FdCloser closer(fd);

    std::uint8_t fresh[kAuditKeySize];
    bool ok = random_bytes(fresh, sizeof fresh) && qx::write_all(fd, fresh, sizeof fresh) &&
              qx::flush_to_disk(fd) == QX_OK;
    qx::secure_zero(fresh, sizeof fresh);
    // release stops the closer from closing a second time, and a failed close is treated as a
    // failed write.
    if (::close(closer.release()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return QX_EIO;
    }
    // Only a complete key ever appears under the final name, and an existing
    // key is never replaced: whoever links first wins, the others read it.
    QxStatus placed = qx::rename_no_replace(tmp, path);
    if (placed != QX_OK) ::unlink(tmp.c_str());
    // The key's name must survive a power cut with the files enciphered
    // under it.
    if (placed == QX_OK) qx::sync_parent_directory(path);
    // QX_EEXIST means another process placed its key first, so the code goes on to load that key.
    if (placed != QX_OK && placed != QX_EEXIST) return placed;
    // The key is read back from disk rather than taken from fresh, so every racer ends with the
    // key that won.
    return load(path, out);
}

void audit_record_iv(std::string_view base_name, std::uint64_t offset, std::string_view time8,
                     std::uint8_t iv[kAuditIvSize])
{
    std::uint8_t off[8];
    // The offset is encoded little-endian: 0x0102 gives the bytes 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) off[i] = static_cast<std::uint8_t>(offset >> (8 * i));
    std::uint8_t digest[32];
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts_ret(&sha, 0);
    mbedtls_sha256_update_ret(&sha, reinterpret_cast<const unsigned char*>(base_name.data()), base_name.size());
    mbedtls_sha256_update_ret(&sha, off, sizeof off);
    mbedtls_sha256_update_ret(&sha, reinterpret_cast<const unsigned char*>(time8.data()), time8.size());
    mbedtls_sha256_finish_ret(&sha, digest);
    mbedtls_sha256_free(&sha);
    // Only the first 16 of the 32 digest bytes become the counter block.
    std::memcpy(iv, digest, kAuditIvSize);
}

QxStatus audit_crypt(const AuditKey& key, std::string_view base_name, std::uint64_t offset,
                     std::string_view time8, std::uint8_t* data, std::size_t n)
{
    if (!key.valid()) return QX_EINVAL;
    if (n == 0) return QX_OK;
    unsigned char counter[16];
    audit_record_iv(base_name, offset, time8, counter);
    unsigned char stream[16] = {};
    // A zero offset and an empty stream block start the keystream at a block boundary, so each
    // call stands alone.
    std::size_t nc_off = 0;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mbedtls_aes_setkey_enc(&aes, key.data(), 256);
    // The input and output are the same buffer, so the data is transformed in place.
    if (rc == 0) rc = mbedtls_aes_crypt_ctr(&aes, n, &nc_off, counter, stream, data, data);
    // The expanded key and the last keystream block go with the context.
    mbedtls_aes_free(&aes);
    qx::secure_zero(stream, sizeof stream);
    // Any failure from key setup or from the cipher is reported as QX_ERROR_GENERIC.
    return rc == 0 ? QX_OK : QX_ERROR_GENERIC;
}

}  // namespace taq
