#!/usr/bin/env python3
"""Publishes one GET /bench endpoint with the typical template under many mock tokens.

Writes straight into the database of a running server (write-ahead logging lets both connections
work); prints nothing, writes the tokens one per line to --out.
"""
import argparse
import secrets
import sqlite3
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--tokens", type=int, default=20000)
    ap.add_argument("--template", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    body = open(a.template, encoding="utf-8").read()
    now = int(time.time())
    db = sqlite3.connect(a.db, timeout=30)
    db.execute("PRAGMA foreign_keys = ON")
    with db:
        cur = db.execute(
            "INSERT INTO users(name, email, pass_hash, created_at) VALUES (?, ?, ?, ?)",
            ("bench", "bench@example.invalid", "x", now))
        owner = cur.lastrowid
        tokens = []
        for _ in range(a.tokens):
            tok = secrets.token_hex(8)
            cur = db.execute(
                "INSERT INTO workspaces(name, team_id, owner_id, data, updated_at, mock_token)"
                " VALUES ('bench', NULL, ?, '', ?, ?)", (owner, now, tok))
            db.execute(
                "INSERT INTO mock_endpoints(workspace_id, method, path, status, content_type, body, delay_ms,"
                " updated_at) VALUES (?, 'GET', '/bench', 0, '', ?, 0, ?)", (cur.lastrowid, body, now))
            tokens.append(tok)
    db.close()
    with open(a.out, "w") as f:
        f.write("\n".join(tokens) + "\n")


if __name__ == "__main__":
    main()
