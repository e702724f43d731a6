// A bounds-checked little-endian reader over a byte image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zef {

// Reads a byte span from front to back through one offset that each successful read moves on. The
// bytes are not copied, so they must outlive the reader and the pointers from here(). A read that
// does not fit returns 0 and leaves the offset alone, which looks like a stored zero unless
// can_read was asked first.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    size_t offset() const { return offset_; }
    size_t remaining() const { return bytes_.size() - offset_; }
    bool can_read(size_t count) const { return count <= remaining(); }
    const uint8_t* here() const { return bytes_.data() + offset_; }

    // Callers check can_read first; these never read past the end.
    uint8_t u8() { return can_read(1) ? bytes_[offset_++] : 0; }
    uint16_t u16le() {
        if (!can_read(2)) return 0;
        const uint16_t v = static_cast<uint16_t>(bytes_[offset_] | (bytes_[offset_ + 1] << 8));
        offset_ += 2;
        return v;
    }
    uint32_t u32le() {
        if (!can_read(4)) return 0;
        uint32_t v = 0;
        // Starts at the last byte, the most significant: 01 02 00 00 gives 513.
        for (int k = 3; k >= 0; --k) v = (v << 8) | bytes_[offset_ + k];
        offset_ += 4;
        return v;
    }
    bool skip(size_t count) {
        if (!can_read(count)) return false;
        offset_ += count;
        return true;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
};

}  // namespace zef
