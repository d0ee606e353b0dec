"""What a test sees of the focus rule on a running Reroder: its status line, and whether datagrams
arrive. A mixin for test cases that set self.item (the TrayItem), self.receiver (the VoiceChat) and
self.sound (the sound server)."""

from desktop import wait_until

SENDING = "Status: Sending Audio to RudidUror..."
NOT_IN_FOCUS = "Status: Minecraft not in focus"
# Long enough for a datagram that should not come to have come.
QUIET = 1.5


class GatingChecks:
    def status(self):
        try:
            return self.item.menu().children[0].title
        except Exception:  # the item may be re-registering; the caller polls again
            return None

    def assert_sending(self, timeout=5):
        before = self.receiver.count()
        wait_until(lambda: self.status() == SENDING, timeout, what="the sending status")
        self.assertTrue(self.receiver.wait_for_count(before + 20, timeout), "no datagrams with the game in front")

    def assert_not_sending(self, timeout=5):
        wait_until(lambda: self.status() == NOT_IN_FOCUS and not self.sound.recording_sources(), timeout,
                   what="the not-in-focus status and the closed capture stream")
        stopped = self.receiver.count()
        self.assertFalse(self.receiver.wait_for_count(stopped + 1, QUIET), "datagrams with another window in front")
