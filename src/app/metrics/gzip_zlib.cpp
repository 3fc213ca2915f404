#include "app/metrics/metrics_exporter.h"

#include <zlib.h>

namespace corvane {

bool gzip_available() { return true; }

std::string gzip_compress(const std::string& text) {
    z_stream z{};
    // The fastest level: the text repeats itself so much that it still shrinks about tenfold, at a
    // fraction of the default level's CPU. 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return done == Z_STREAM_END ? out : std::string();
}

} // namespace corvane
