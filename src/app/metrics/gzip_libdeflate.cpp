#include "app/metrics/metrics_exporter.h"

#include <libdeflate.h>

#include <memory>

namespace corvane {

bool gzip_available() { return true; }

std::string gzip_compress(const std::string& text) {
    // The fastest level: the text repeats itself so much that it still shrinks about twentyfold,
    // in about half the CPU of zlib's fastest level.
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> z(
        libdeflate_alloc_compressor(1), &libdeflate_free_compressor);
    if (!z)
        return {};
    // First into room for a tenth of the text, left uninitialised, so that only the pages written
    // are touched; the worst case only when that does not hold it.
    for (const std::size_t room : {text.size() / 10 + 4096, libdeflate_gzip_compress_bound(z.get(), text.size())}) {
        const std::unique_ptr<char[]> out(new char[room]);
        if (const std::size_t size = libdeflate_gzip_compress(z.get(), text.data(), text.size(), out.get(), room))
            return std::string(out.get(), size);
    }
    return {};
}

} // namespace corvane
