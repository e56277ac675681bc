// Making an image header: the image tool's side of the format.
#include "persist/fwheader.h"

#include <cstring>

namespace devlib::fw {

bool make_header(const ImageSpec &spec, unsigned char (&header)[kHeaderSize])
{
    // Zeroed first, so fields the spec does not set stay 0. That includes the tail of each name
    // field and the sums of absent sections, which the header check requires to be 0.
    std::memset(header, 0, sizeof header);
    std::size_t product = spec.product != nullptr ? std::strlen(spec.product) : 0;
    std::size_t vendor = spec.vendor != nullptr ? std::strlen(spec.vendor) : 0;
    if (product > 15 || vendor > 4)
        return false;
    // Added in 64 bits so that lengths overflowing the 32-bit total are refused instead of
    // wrapping.
    std::uint64_t total = 0;
    for (int i = 0; i < 4; i++)
        total += spec.length[i];
    if (total > 0xFFFFFFFF)
        return false;
    if (product != 0)
        std::memcpy(header + kOffProduct, spec.product, product);
    header[kOffType] = static_cast<unsigned char>(spec.type);
    std::memcpy(header + kOffSignature, kSignature, sizeof kSignature - 1);
    put_be32(header + kOffTotal, static_cast<std::uint32_t>(total));
    for (std::size_t i = 0; i < 4; i++) {
        put_be32(header + kOffLen + 4 * i, spec.length[i]);
        if (spec.length[i] != 0)
            put_be32(header + kOffSum + 4 * i, byte_sum(spec.section[i], spec.length[i]));
    }
    if (vendor != 0)
        std::memcpy(header + kOffVendor, spec.vendor, vendor);
    // Written last, because the header sum covers every other byte of the header except its own
    // word.
    put_be32(header + kOffHeaderSum, header_sum(header));
    return true;
}

} // namespace devlib::fw
