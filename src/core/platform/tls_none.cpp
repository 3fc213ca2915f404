#include "core/platform/tls.h"

namespace corvane {

TlsConnect tls_connect(Socket, const TlsOptions&) { return {nullptr, "TLS not built in"}; }

bool tls_available() { return false; }

} // namespace corvane
