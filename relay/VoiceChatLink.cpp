#include "app/AppDelegate.h"

namespace reroder {

void AppDelegate::connectToRudidUror() {
    if (connection) {
        connection->cancel();
        connection.reset();
    }
    connection = platform_.makeUdpConnection(kVoiceChatHost, kVoiceChatPort);
    // Holds nothing of the controller but the line writer.
    connection->setStateUpdateHandler([writeLine = platform_.writeLine](const ConnectionState& state) {
        writeLine(state.description());
        if (state.kind == ConnectionState::Kind::ready) writeLine("Socket State: Ready");
    });
    connection->start(tcpQueue);
}

void AppDelegate::sendCompletion(const std::optional<NetworkError>& error) {
    if (!error) return;
    {
        std::lock_guard lock(lastErrorGuard_);
        lastError = platform_.clock.now();
    }
    // Both lines in one write, so no other line can land between them.
    platform_.writeLine("ERROR! Error when data (Type: Data) sending. NWError: \n " + error->description);
}

}  // namespace reroder
