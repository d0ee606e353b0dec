#include "app/AppDelegate.h"

namespace reroder {

void AppDelegate::connectToRudidUror() {
    std::shared_ptr<UdpConnection> previous = std::move(connection);
    if (previous) {
        previous->cancel();
        relayLink_.store(nullptr, std::memory_order_release);
    }
    connection = platform_.makeUdpConnection(kVoiceChatHost, kVoiceChatPort);
    // Holds nothing of the controller but the line writer.
    connection->setStateUpdateHandler([writeLine = platform_.writeLine](const ConnectionState& state) {
        writeLine(state.description());
        if (state.kind == ConnectionState::Kind::ready) writeLine("Socket State: Ready");
    });
    connection->start(tcpQueue);
    relayLink_.store(connection.get(), std::memory_order_release);
    // A relay call running now may still hold the old link; lockQueue is serial, so once this task
    // runs no call can.
    if (previous) lockQueue.async([previous = std::move(previous)] {});
}

void AppDelegate::sendCompletion(const std::optional<NetworkError>& error) {
    if (!error) return;
    setLastError(platform_.clock.now());
    // Both lines together, so no other line can land between them.
    platform_.writeLines({"ERROR! Error when data (Type: Data) sending. NWError: ", " " + error->description});
}

}  // namespace reroder
