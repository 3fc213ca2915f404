#include "app/metrics/metrics_exporter.h"

namespace corvane {

// A build without zlib (the Windows release) serves the text plain.
bool gzip_available() { return false; }

std::string gzip_compress(const std::string&) { return {}; }

} // namespace corvane
