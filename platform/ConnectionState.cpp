/*
 * Builds a readable text for a connection state from its kind and optional error.
 */
#include "platform/UdpConnection.h"

namespace reroder {

std::string ConnectionState::description() const {
    std::string name;
    switch (kind) {
        case Kind::setup:
            name = "setup";
            break;
        case Kind::preparing:
            name = "preparing";
            break;
        case Kind::ready:
            name = "ready";
            break;
        case Kind::failed:
            name = "failed";
            break;
        case Kind::cancelled:
            name = "cancelled";
            break;
    }
    // The error is added whatever the kind: failed with the description "timeout" gives
    // "failed(timeout)".
    if (error) name += "(" + error->description + ")";
    return name;
}

}  // namespace reroder
