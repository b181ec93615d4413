#!/usr/bin/python3
"""Signs in with slixmpp as a second device and sends one chat message.

Usage: slix_invia.py JID PASSWORD HOST PORT TO BODY
"""
import asyncio
import sys

import slixmpp


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, password, to, body):
        super().__init__(jid, password)
        self.to = to
        self.body = body
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("failed_auth", lambda _e: self.disconnect())

    async def start(self, _event):
        self.send_presence()
        self.send_message(mto=self.to, mbody=self.body, mtype="chat")
        await asyncio.sleep(0.5)
        self.disconnect()


def main():
    jid, password, host, port, to, body = sys.argv[1:7]
    c = Client(jid, password, to, body)
    c.connect((host, int(port)))
    c.process(forever=False)


if __name__ == "__main__":
    main()
