// The order-list walk of get_table_SORT over any stored text, count and capacity.
// Input: 4 bytes count, 2 bytes capacity (signed, big-endian), then the text.
#include "devlib.h"
#include "fake_store.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t kTextMax = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 6)
        return 0;
    static testsupport::FakeStore store;
    store.clear();
    std::int32_t count = static_cast<std::int32_t>(std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                                   std::uint32_t{data[2]} << 8 | data[3]);
    int cap = static_cast<std::int16_t>(data[4] << 8 | data[5]);
    std::size_t n = size - 6 < kTextMax ? size - 6 : kTextMax;
    std::string text(reinterpret_cast<const char *>(data + 6), n);
    store.put("F_COUNT", std::to_string(count));
    store.put("F_MAX", std::to_string(cap));
    store.put("F_SORT", text.substr(0, text.find('\0'))); // the walk reads it in place

    // Exactly the 511 entries that the walk can store, so a write past them is caught.
    constexpr std::size_t room = 511;
    int *sort = static_cast<int *>(std::malloc(room * sizeof(int)));
    int max = 0;
    int got = 0;
    int r = get_table_SORT("F", sort, &max, &got);
    if (max != cap || got != count)
        std::abort();
    if (r < 0 || static_cast<std::size_t>(r) > room)
        std::abort();
    if (count == 0 && r != 0)
        std::abort();
    std::free(sort);
    return 0;
}
