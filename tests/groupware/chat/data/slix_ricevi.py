#!/usr/bin/python3
"""Signs in with slixmpp, prints "pronto", receives N chat messages and prints the seconds from the
first to the last one.

Usage: slix_ricevi.py JID PASSWORD HOST PORT N
"""
import sys
import time

import slixmpp


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, attesi):
        super().__init__(jid, password)
        self.attesi = attesi
        self.visti = 0
        self.inizio = None
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("message", self.messaggio)

    async def start(self, _event):
        self.send_presence()
        print("pronto", flush=True)

    def messaggio(self, msg):
        if msg["type"] not in ("chat", "normal") or not msg["body"]:
            return
        if self.inizio is None:
            self.inizio = time.monotonic()
        self.visti += 1
        if self.visti == self.attesi:
            print("%.3f" % (time.monotonic() - self.inizio), flush=True)
            self.disconnect()


def main():
    jid, password, host, port, n = sys.argv[1:6]
    c = Client(jid, password, int(n))
    c.connect((host, int(port)))
    c.process(forever=False)


if __name__ == "__main__":
    main()
