// Registration with a SIP registrar (RFC 3261 §10): REGISTER with digest authentication when
// challenged, its final answer timed and classed, refreshes on one Call-ID with rising CSeq, and
// the unregistration (Expires: 0). SipRegisterProbe runs registrations as rounds of a probe, so
// they fill the SIP table's window like the OPTIONS probe's.
//
// Thread safety: a Registrar belongs to one thread. SipRegisterProbe as ProbeMonitor; its last
// result is GUARDED_BY its own lock; unregister() only after its thread has ended.
#pragma once

#include "core/platform/mutex.h"
#include "core/probing/sip_service.h"
#include "core/sip/sip_transport.h"

#include <memory>
#include <optional>
#include <string>

namespace corvane::sip {

struct RegisterConfig {
    TransportOptions transport;
    std::string user;         // the address-of-record's user and the digest user name
    std::string domain;       // the registrar's domain; empty: the server as given
    std::string password;     // the secret; never shown, logged or returned
    int expires = 3600;       // seconds asked for
    double timeout = 5.0;     // seconds until a final answer
};

// How a registration ended, for figures and alerts.
enum class RegisterClass {
    ok,                // 2xx
    wrong_credentials, // 401/407 to a request that carried credentials (or none we could give)
    forbidden,         // 403
    not_found,         // 404
    timeout,           // 408 or no final answer in time
    maintenance,       // 503
    server_error,      // another 5xx
    failed,            // another final answer, or the transport failed
};

// "ok", "wrong credentials", "forbidden", "not found", "timeout", "maintenance", "server error",
// "failed".
const char* register_class_text(RegisterClass c);
// The class of a final status code (after credentials were sent, for 401/407).
RegisterClass register_class_of(int code);

struct RegisterResult {
    int code = 0;             // the final answer's status code; 0 when none came
    std::string reason;       // its reason phrase as received (outside input: replace_controls to show)
    double seconds = 0.0;     // from the first request to the final answer (or the give-up)
    RegisterClass cls = RegisterClass::failed;
    std::string word = "timeout"; // without a final answer: "timeout", "tls-failed", "cert-expired",
                                  // "cert-invalid", "bad-user"
    std::string detail;       // what went wrong beside the code ("no answer in time", TLS errors)
    std::optional<TlsPeer> tls;
    int expires = 0;          // what the registrar granted (Expires or the Contact's expires)
    // The status as the SIP table shows it: "200 OK", or without a final answer the word;
    // control characters of the reason neutralised.
    std::string status_text() const;
};

class Registrar {
public:
    explicit Registrar(RegisterConfig config);

    // One registration (or with expires 0 the unregistration), challenge included.
    RegisterResult register_once(std::optional<int> expires = std::nullopt);

    const RegisterConfig& config() const { return config_; }

private:
    std::string request(const Transport& t, int expires, const std::string& branch,
                        const std::optional<std::string>& auth_header, const std::optional<std::string>& auth) ;

    RegisterConfig config_;
    std::string call_id_;
    std::string from_tag_;
    long long cseq_ = 0;
};

class SipRegisterProbe : public SipService {
public:
    // With `unregister_at_end`, the rounds' thread unregisters after its last round when the
    // registration stood (before join() returns).
    static std::shared_ptr<SipRegisterProbe> create(RegisterConfig config, int window = 60, double interval = 60.0,
                                                    bool unregister_at_end = false);

    // The latest round's result.
    std::optional<RegisterResult> last_result() const;
    SipServiceFigures figures() const override;
    // Sends the unregistration; only after the rounds' thread has ended.
    RegisterResult unregister();

protected:
    SipRegisterProbe(RegisterConfig config, int window, double interval, bool unregister_at_end);
    ProbeSample round() override;
    void after_loop() override;

private:
    Registrar registrar_;
    const bool unregister_at_end_;
    mutable Mutex result_lock_;
    std::optional<RegisterResult> last_ GUARDED_BY(result_lock_);
};

} // namespace corvane::sip
