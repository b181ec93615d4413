#!/usr/bin/python3
"""Prints, for each feed file given, the fields python3-feedparser reads, one per line, for comparison."""
import sys
import feedparser

for nome in sys.argv[1:]:
    d = feedparser.parse(nome)
    print("FEED\t%s\t%s" % (d.feed.get("title", ""), d.feed.get("link", "")))
    for e in d.entries:
        # feedparser also makes a link of a permalink guid or of an Atom id: those are not links.
        link = e.get("link", "")
        if link == e.get("id", ""):
            link = ""
        print("VOCE\t%s\t%s" % (e.get("title", ""), link))
