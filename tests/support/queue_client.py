#!/usr/bin/env python3
"""A queue client for Vornix's tests, written apart from Vornix itself.

It speaks the queue database's row protocol the way any outside program
would: insert instruction rows addressed to the daemon, read the event rows
addressed to "client" and mark them read. Python standard library only.

Usage:
    queue_client.py DB send TYPE [CONTENT] [--field NAME=VALUE ...] [--to NAME]
        Inserts {"messageType": TYPE, "content": CONTENT, NAME: VALUE...};
        prints the new row id.
    queue_client.py DB send-raw TEXT [--to NAME]
        Inserts TEXT as the message exactly (it need not be JSON).
    queue_client.py DB send-file PATH [--to NAME]
        Inserts the bytes of PATH as the message (e.g. invalid UTF-8).
    queue_client.py DB wait [--ends N] [--type T --count N] [--timeout S]
        Waits until N END_AI_TURN events (or N events of type T) exist, then
        prints every event as a JSON array; exit status 2 on timeout.
    queue_client.py DB events [--ack]
        Prints every event as a JSON array; --ack marks them read.
    queue_client.py DB flood N [--to NAME]
        Inserts N one-line TEXT instructions in one burst; prints their ids.

Each event printed is {"id", "sender", "sent", "message"} with the message
parsed (or the raw text under "raw" when it is not JSON).
"""

import json
import sqlite3
import sys
import time

SCHEMA = ("CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT,sender TEXT NOT NULL,"
          "receiver TEXT NOT NULL,message TEXT NOT NULL,sent INTEGER DEFAULT 0,created_at INTEGER DEFAULT "
          "(strftime('%s', 'now')),updated_at INTEGER DEFAULT (strftime('%s', 'now')));")


def connect(path, wait_s=10):
    # A daemon started a moment ago may not have made the database's folder
    # yet: wait for it a little rather than fail the first command.
    deadline = time.monotonic() + wait_s
    while True:
        try:
            db = sqlite3.connect(path, timeout=10, isolation_level=None)
            break
        except sqlite3.OperationalError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)
    db.execute("PRAGMA busy_timeout=10000")
    db.execute(SCHEMA)
    return db


def insert(db, receiver, message):
    cur = db.execute("INSERT INTO messages (sender, receiver, message, sent) VALUES ('client', ?, ?, 0)",
                     (receiver, message))
    return cur.lastrowid


def events(db):
    out = []
    for rid, sender, sent, raw in db.execute(
            "SELECT id, sender, sent, CAST(message AS BLOB) FROM messages WHERE receiver = 'client' ORDER BY id"):
        text = bytes(raw).decode("utf-8", "replace")
        item = {"id": rid, "sender": sender, "sent": sent}
        try:
            item["message"] = json.loads(text)
        except (ValueError, RecursionError):
            # RecursionError: a row nested deeper than Python's parser goes.
            item["raw"] = text
        out.append(item)
    return out


def option(args, name, default=None):
    if name in args:
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    return default


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 64
    path, cmd, args = argv[1], argv[2], argv[3:]
    to = option(args, "--to", "vornix")
    db = connect(path)
    if cmd == "send":
        fields = []
        while "--field" in args:
            fields.append(option(args, "--field"))
        msg = {"messageType": args[0]}
        if len(args) > 1:
            msg["content"] = args[1]
        for f in fields:
            name, _, value = f.partition("=")
            msg[name] = value
        print(insert(db, to, json.dumps(msg, separators=(",", ":"))))
        return 0
    if cmd == "send-raw":
        print(insert(db, to, args[0]))
        return 0
    if cmd == "send-file":
        with open(args[0], "rb") as f:
            data = f.read()
        # Bound as a blob: the bytes go in exactly as they are.
        cur = db.execute("INSERT INTO messages (sender, receiver, message, sent) VALUES ('client', ?, ?, 0)",
                         (to, data))
        print(cur.lastrowid)
        return 0
    if cmd == "flood":
        n = int(args[0])
        db.execute("BEGIN")
        ids = [insert(db, to, json.dumps({"messageType": "TEXT", "content": "line %d" % i})) for i in range(n)]
        db.execute("COMMIT")
        print(json.dumps(ids))
        return 0
    if cmd == "events":
        ev = events(db)
        if "--ack" in args:
            db.execute("UPDATE messages SET sent = 1 WHERE receiver = 'client'")
        print(json.dumps(ev))
        return 0
    if cmd == "wait":
        ends = int(option(args, "--ends", "0"))
        kind = option(args, "--type")
        count = int(option(args, "--count", "1"))
        timeout = float(option(args, "--timeout", "30"))
        deadline = time.time() + timeout
        while True:
            ev = events(db)
            types = [e.get("message", {}).get("messageType") if isinstance(e.get("message"), dict) else None
                     for e in ev]
            done = types.count("END_AI_TURN") >= ends if kind is None else types.count(kind) >= count
            if done:
                print(json.dumps(ev))
                return 0
            if time.time() > deadline:
                print(json.dumps(ev))
                return 2
            time.sleep(0.02)
    sys.stderr.write("unknown command %s\n" % cmd)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
