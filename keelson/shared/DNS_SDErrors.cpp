/*
 * Maps the numeric result of a DNS service call to a fixed English text. The lookup is one
 * stateless switch, and each listed code has its own wording. The number itself is not part of the
 * text, so a caller that wants it in a message must add it.
 */
#include "keelson/shared/DNS_SDErrors.h"

std::string DNS_SDErrors::descriptionForDNS_SDError(int32_t code) {
  switch (code) {
    case 0: return "DNS service no error";
    case -65537: return "DNS service unknown error";
    case -65538: return "DNS service: no such name";
    case -65539: return "DNS service: no memory";
    case -65540: return "DNS service: bad parameter";
    case -65541: return "DNS service: bad reference";
    case -65542: return "DNS service: bad state";
    case -65543: return "DNS service: bad flags";
    case -65544: return "DNS service: unsupported";
    case -65545: return "DNS service: not initialized";
    // The cases step from -65545 to -65547; -65546 has no text of its own and takes the default.
    case -65547: return "DNS service: already registered";
    case -65548: return "DNS service: name conflict";
    case -65549: return "DNS service: invalid";
    case -65550: return "DNS service: firewall error";
    case -65551: return "DNS service: incompatible";
    case -65552: return "DNS service: bad interface index";
    case -65553: return "DNS service: refused";
    case -65554: return "DNS service: no such record";
    case -65555: return "DNS service: no auth";
    case -65556: return "DNS service: no such key";
    case -65557: return "DNS service: NAT traversal error";
    case -65558: return "DNS service: double NAT error";
    case -65559: return "DNS service: bad time";
    case -65560: return "DNS service: bad sig";
    case -65561: return "DNS service: bad key";
    case -65562: return "DNS service: transient";
    case -65563: return "DNS service not running";
    case -65564: return "DNS service: NAT port mapping unsupported";
    case -65565: return "DNS service: NAT port mapping disabled";
    // Reached by any code without a case, such as -65546 or 1. The wording differs from that of
    // -65537, so an unlisted code can be told from a reported unknown error.
    default: return "unknown DNS service error";
  }
}
