#!/usr/bin/env bash
# Peak memory (maximum resident set) of the cloud client taking one answer, for hostile answers of
# about 63 MB and for the largest answers each endpoint accepts, and of uploading a large snapshot.
# The answers come from a server in another process, so the figures are the client's alone.
#   bench/cloud/answer-memory.sh BUILD_DIR
set -euo pipefail
build=${1:?build folder}
probe=$build/bench/cloud/cloud_answer_probe
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
U = "0A0B0C0D-1111-2222-3333-444455556666"
MB = 63 * 1000 * 1000
def repeat(head, item, tail, size):
    n = (size - len(head) - len(tail)) // (len(item) + 1)
    return head + ",".join([item] * n) + tail
def write(name, text):
    with open(f"{work}/{name}.json", "w") as f:
        f.write(text)
write("me-unknown-key", repeat('{"id":"%s","email":"u@example.com","x":[' % U, "{}", "]}", MB))
write("objects", repeat("[", "{}", "]", MB))
write("strings", repeat("[", '""', "]", MB))
write("objects-32MiB", repeat("[", "{}", "]", 32 * 1024 * 1024))
write("snapshot-unknown-key", repeat('{"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[],"x":[', "{}", "]}", MB))
date = "2001-01-01T00:01:00Z"
def message(i, text):
    return {"id": {"provider": "imap", "value": "m%d" % i}, "accountID": U, "from": {"address": "a@x.com"},
            "to": [{"address": "me@x.com"}], "subject": "s", "bodyText": text, "receivedAt": date}
write("inbox-largest", json.dumps([message(i, "b" * 66000) for i in range(500)]))
write("body-largest", json.dumps({"body": "b" * (33_000_000)}))
def entry(i, subject):
    return {"id": U, "accountID": U, "messageID": {"provider": "imap", "value": "m%d" % i},
            "messageSnapshot": {"from": {"address": "a@x.com"}, "subject": subject, "receivedAt": date},
            "ruleID": U, "movedAt": date, "restored": False, "destination": {"spam": {}}}
# The snapshot's budgets: its values in all (its bytes / 8), and what it holds at once.
values = 32 * 1024 * 1024 // 8 - 100
held = 1_000_000 - 100
head = '{"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[],"x":['
write("snapshot-budget-strings", head + ",".join(['""'] * values) + "]}")
write("snapshot-budget-members", head + ",".join(['{"":""}'] * (values // 3)) + "]}")
write("snapshot-held-strings", head + "[" + ",".join(['""'] * held) + "]]}")
write("snapshot-held-members", '{"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[],"x":{"y":[' +
      ",".join(['{"":""}'] * (held // 3)) + "]}}")
write("snapshot-many", json.dumps({"schemaVersion": 1, "accounts": [], "rules": [],
                                   "logEntries": [entry(i, "s" * 300) for i in range(32000)]}))
write("snapshot-largest", json.dumps({"schemaVersion": 1, "accounts": [], "rules": [],
                                      "logEntries": [entry(i, "s" * 2200) for i in range(12500)]}))
# A long-used account's log: 84,458 ordinary entries (31.8 MiB), and 32 MiB of the shortest ones.
write("snapshot-84k", json.dumps({"schemaVersion": 1, "accounts": [], "rules": [],
                                  "logEntries": [entry(i, "s") for i in range(84458)]}))
write("snapshot-32MiB", json.dumps({"schemaVersion": 1, "accounts": [], "rules": [],
                                    "logEntries": [entry(i, "") for i in range(91000)]}, separators=(",", ":")))
PY

cat > "$work/serve.py" <<'PY'
import http.server, os, sys
work = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(os.path.join(work, "current.json"), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(1 << 20, left))
            if not chunk:
                break
            left -= len(chunk)
        body = b'{"accountsCreated":0,"accountsUpdated":0,"rulesImported":0,"logEntriesImported":0}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
coproc SERVER { exec python3 "$work/serve.py" "$work"; }
server=$SERVER_PID
read -r port <&"${SERVER[0]}"

printf '%-22s %-18s %10s %9s  %s\n' answer operation bytes "peak MB" outcome
for run in me-unknown-key:getMe objects:listAccounts strings:listAccounts objects:fetchInbox \
           objects-32MiB:fetchInbox snapshot-unknown-key:downloadSnapshot inbox-largest:fetchInbox body-largest:fetchBody \
           snapshot-largest:downloadSnapshot snapshot-many:downloadSnapshot \
           snapshot-84k:downloadSnapshot snapshot-32MiB:downloadSnapshot \
           snapshot-budget-strings:downloadSnapshot snapshot-budget-members:downloadSnapshot \
           snapshot-held-strings:downloadSnapshot snapshot-held-members:downloadSnapshot; do
    answer=${run%%:*} operation=${run##*:}
    cp "$work/$answer.json" "$work/current.json"
    outcome=$(/usr/bin/time -f '%M' -o "$work/rss" "$probe" "http://127.0.0.1:$port" "$operation" | cut -c1-70)
    printf '%-22s %-18s %10d %9.1f  %s\n' "$answer" "$operation" "$(stat -c %s "$work/$answer.json")" \
        "$(echo "$(cat "$work/rss") / 1024" | bc -l)" "$outcome"
done
# Uploads of a long-used account's log, made in the probe (the snapshot's own memory included).
for entries in 84458 100000; do
    outcome=$(/usr/bin/time -f '%M' -o "$work/rss" "$probe" "http://127.0.0.1:$port" uploadSnapshot "$entries")
    printf '%-22s %-18s %10s %9.1f  %s\n' "log-$entries" uploadSnapshot - \
        "$(echo "$(cat "$work/rss") / 1024" | bc -l)" "$outcome"
done
