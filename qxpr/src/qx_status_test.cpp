/*
 * Checks status names and the errno mapping for listed codes, unlisted codes and errno values
 * outside the mapped set.
 */
#include "qx_status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Pairs raw numbers with names, so a change to an enumerator's value fails here just as a changed
// name does.
TEST(QxStatus, NamesOfListedAndUnlistedCodes)
{
    const struct {
        int code;
        std::string_view name;
    } cases[] = {
        {0, "QX_SUCCESS"},
        {2, "QX_ENOENT"},
        {13, "QX_EACCES"},
        {74, "QX_EBADMSG"},
        {122, "QX_EDQUOT"},
        {301, "QX_FINISHED"},
        {305, "QX_NEGREQUEST"},
        {307, "QX_EINTEGRITY"},
        {402, "QX_ERROR_SHARING_VIOLATION"},
        {1001, "QX_ERROR_GENERIC"},
        // Gaps in the errno numbering and numbers outside the family.
        {41, "QX_ERROR_UNKNOWN"},
        {58, "QX_ERROR_UNKNOWN"},
        {123, "QX_ERROR_UNKNOWN"},
        {302, "QX_ERROR_UNKNOWN"},
        {999, "QX_ERROR_UNKNOWN"},
        {-1, "QX_ERROR_UNKNOWN"},
    };
    // The code is streamed into the message so a mismatch shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(qx_status_name(c.code), c.name) << "code " << c.code;
}

TEST(QxStatus, ErrnoMapsIntoTheFamily)
{
    const struct {
        int err;
        QxStatus status;
    } cases[] = {
        {0, QX_OK},
        {ENOENT, QX_ENOENT},
        {ENOTDIR, QX_ENOENT},
        {EACCES, QX_EACCES},
        {EPERM, QX_EACCES},
        {EAGAIN, QX_EACCES},   // byte-range lock held elsewhere
        {EBUSY, QX_ERROR_SHARING_VIOLATION},
        {ETXTBSY, QX_ERROR_SHARING_VIOLATION},
        {EEXIST, QX_EEXIST},
        {ENOMEM, QX_ENOMEM},
        {ETIMEDOUT, QX_ETIMEDOUT},
        {EIO, QX_ERROR_GENERIC},
        {EINVAL, QX_ERROR_GENERIC},
        {ENOSPC, QX_ERROR_GENERIC},
    };
    for (const auto& c : cases) EXPECT_EQ(qx_status_from_errno(c.err), c.status) << "errno " << c.err;

    // Setting errno by hand exercises qx_status_last_error without a real failing call.
    errno = ENOENT;
    EXPECT_EQ(qx_status_last_error(), QX_ENOENT);
}

}  // namespace
