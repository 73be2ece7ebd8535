// A heap byte buffer for message bytes (card data travels in host messages):
// allocated zeroed without throwing, and zeroed again before it is released.
#pragma once

#include "qx_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace taq {

class SecretBytes {
public:
    SecretBytes() = default;
    // An empty buffer when n is 0 or memory runs out; check ok().
    explicit SecretBytes(std::size_t n) { allocate(n); }
    ~SecretBytes() { release(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& o) noexcept : p_(std::move(o.p_)), n_(std::exchange(o.n_, 0)) {}
    SecretBytes& operator=(SecretBytes&& o) noexcept
    {
        if (this != &o) {
            release();
            p_ = std::move(o.p_);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }

    // Replaces the contents with a zeroed buffer of n bytes; false when
    // memory runs out (the buffer is then empty).
    bool allocate(std::size_t n)
    {
        release();
        if (n == 0) return true;
        p_.reset(new (std::nothrow) std::uint8_t[n]());
        n_ = p_ ? n : 0;
        return p_ != nullptr;
    }
    // Zeroes and frees the bytes.
    void release()
    {
        if (p_) qx::secure_zero(p_.get(), n_);
        p_.reset();
        n_ = 0;
    }
    // Zeroes the bytes and keeps the buffer.
    void wipe()
    {
        if (p_) qx::secure_zero(p_.get(), n_);
    }

    bool ok() const { return p_ != nullptr; }
    std::uint8_t* data() { return p_.get(); }
    const std::uint8_t* data() const { return p_.get(); }
    std::size_t size() const { return n_; }

private:
    std::unique_ptr<std::uint8_t[]> p_;
    std::size_t n_ = 0;
};

}  // namespace taq
