// corvane-cli trace HOST: the hops of the path, one line each.
#include "cli.h"

#include "core/platform/utf8.h"
#include "core/probing/address.h"
#include "core/probing/discover.h"

#include <iostream>

namespace corvane::cli {
namespace {

int cmd_trace(const std::vector<std::string>& raw) {
    Args args(raw, {"family"});
    if (args.positional().size() != 1)
        throw UsageError("expects one HOST");
    const std::string host = strip(args.positional()[0]);
    if (!is_valid_target(host))
        throw UsageError("HOST must be an IP address or a host name");
    const FamilyChoice family = family_option(args.get("family"));
    require_resolvable(host, family);
    const auto hops =
        discover_hops(host, true, 30, 800, *system_runner(), platform_dialect(), forced_family(host, family));
    if (hops.empty()) {
        std::cerr << "Could not discover hops.\n";
        return 1;
    }
    for (const auto& h : hops)
        std::cout << "#" << h.hop << "  " << h.ip << "  " << h.name << "\n";
    return 0;
}

const Registration reg{
    {"trace", "HOST [--family 4|6|auto]", "Trace the path to HOST and print its hops.", cmd_trace,
     "  --family 4|6|auto     for a HOST given by name, trace over IPv4 or IPv6 (default: auto, as the "
     "trace tool chooses); an address is traced over its own family\n"
     "Exit status: 0 traced; 1 no hop found; 2 bad arguments, or HOST does not resolve.\n"}};

} // namespace
} // namespace corvane::cli
