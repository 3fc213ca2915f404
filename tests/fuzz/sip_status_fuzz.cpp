// SIP replies as the probe reads them: the status of the first status line.
#include "fuzz_check.h"

#include "core/platform/utf8.h"
#include "core/probing/sip_probe.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    // The probe hands over the reply with undecodable bytes dropped.
    const std::string text = utf8_drop_invalid(fuzz::text_of(data, size));
    const std::string status = sip_reply_status(text);
    FUZZ_CHECK(!status.empty());
    if (status == "OK")
        return 0;
    // code, one blank, the reason up to the line end
    const std::size_t blank = status.find(' ');
    FUZZ_CHECK(blank != std::string::npos && blank > 0);
    FUZZ_CHECK(status.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(blank + 1 < status.size());
    FUZZ_CHECK(text.find(status.substr(blank + 1)) != std::string::npos);
    // The status line written back reads the same.
    FUZZ_CHECK(sip_reply_status("SIP/2.0 " + status + "\r\n") == status);
    return 0;
}
