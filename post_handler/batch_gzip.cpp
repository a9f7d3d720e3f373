#include "batch_gzip.h"

#include <cstring>
#include <new>
#include <zlib.h>

namespace {

// windowBits 15 plus 16 asks zlib for a gzip wrapper (header and CRC-32
// trailer) rather than the zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

// One state for the process's life, not one per batch: a deflate state is
// about 256 KiB, which a batch every second should not allocate again.
z_stream compressor;
bool compressor_ready = false;

int ready_compressor()
{
    if (compressor_ready)
        return deflateReset(&compressor) == Z_OK ? 0 : 1;
    std::memset(&compressor, 0, sizeof compressor);
    if (deflateInit2(&compressor, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return 1;
    compressor_ready = true;
    return 0;
}

} // namespace

int gzip_batch(const std::string &text, std::string &out)
{
    std::string().swap(out);
    if (ready_compressor() != 0)
        return 1;
    try {
        out.resize(deflateBound(&compressor, static_cast<uLong>(text.size())));
    } catch (const std::bad_alloc &) {
        return 1;
    }
    compressor.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    compressor.avail_in = static_cast<uInt>(text.size());
    compressor.next_out = reinterpret_cast<Bytef *>(&out[0]);
    compressor.avail_out = static_cast<uInt>(out.size());
    // deflateBound leaves room for the whole member, so one call finishes it.
    if (deflate(&compressor, Z_FINISH) != Z_STREAM_END) {
        std::string().swap(out);
        return 1;
    }
    out.resize(compressor.total_out);
    return 0;
}
