#!/usr/bin/env bash
# Peak memory (maximum resident set) of the cloud client taking one answer, for hostile answers of
# about 63 MB and for the largest answers each endpoint accepts, of uploading a large snapshot, and
# of pulling one into a local store as "Pull Data from Cloud" does, and of pushing a local store as
# "Push to Cloud" does. The answers come from a server in another process, so the figures are the
# client's alone.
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
limit = 256 * 1024 * 1024
values = limit // 8 - 100
held = 1_000_000 - 100
head = '{"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[],"x":['
write("snapshot-budget-strings", head + '""' + ',""' * (values - 1) + "]}")
write("snapshot-budget-members", head + '{"":""}' + ',{"":""}' * (values // 3 - 1) + "]}")
write("snapshot-held-strings", head + "[" + ",".join(['""'] * held) + "]]}")
write("snapshot-held-members", '{"schemaVersion":1,"accounts":[],"rules":[],"logEntries":[],"x":{"y":[' +
      ",".join(['{"":""}'] * (held // 3)) + "]}}")
# Snapshots of one account's log, written an entry at a time.
account = {"account": {"id": U, "provider": "imap", "emailAddress": "a@example.com", "displayName": "A",
                       "pollingIntervalSeconds": 300, "createdAt": date}}
def snapshot(name, count, subject):
    with open(f"{work}/{name}.json", "w") as f:
        f.write('{"schemaVersion":1,"accounts":[%s],"rules":[],"logEntries":[' % json.dumps(account))
        for i in range(count):
            if i:
                f.write(",")
            f.write(json.dumps(entry(i, subject), separators=(",", ":")))
        f.write("]}")
def filling(subject):
    return (limit - 1000) // (len(json.dumps(entry(999999, subject), separators=(",", ":"))) + 1)
# A long-used account's log: 84,458 ordinary entries, 100,000 with 300-byte subjects (69 MB), and
# as many entries with 2200-byte or empty subjects as the limit takes; one byte more is refused.
snapshot("snapshot-84k", 84458, "s")
snapshot("snapshot-100k-300", 100000, "s" * 300)
snapshot("snapshot-largest", filling("s" * 2200), "s" * 2200)
snapshot("snapshot-256MiB", filling(""), "")
with open(f"{work}/snapshot-256MiB.json", "rb") as f:
    whole = f.read()
with open(f"{work}/snapshot-over.json", "wb") as f:
    f.write(whole[:-2] + b" " * (limit - len(whole) + 1) + b"]}")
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
           snapshot-84k:downloadSnapshot snapshot-100k-300:downloadSnapshot snapshot-100k-300:pullToLocal \
           snapshot-largest:downloadSnapshot snapshot-256MiB:downloadSnapshot snapshot-256MiB:pullToLocal \
           snapshot-over:downloadSnapshot \
           snapshot-budget-strings:downloadSnapshot snapshot-budget-members:downloadSnapshot \
           snapshot-held-strings:downloadSnapshot snapshot-held-members:downloadSnapshot; do
    answer=${run%%:*} operation=${run##*:}
    cp "$work/$answer.json" "$work/current.json"
    # A pull's download and its local store go to a folder of their own.
    rm -rf "$work/local" && mkdir "$work/local"
    outcome=$(/usr/bin/time -f '%M' -o "$work/rss" "$probe" "http://127.0.0.1:$port" "$operation" \
        $([ "$operation" = pullToLocal ] && echo "$work/local") | cut -c1-70)
    printf '%-22s %-18s %10d %9.1f  %s\n' "$answer" "$operation" "$(stat -c %s "$work/$answer.json")" \
        "$(echo "$(cat "$work/rss") / 1024" | bc -l)" "$outcome"
done
# Uploads of a long-used account's log, made in the probe (the snapshot's own memory included).
for upload in 84458:1 100000:1 100000:300; do
    entries=${upload%%:*} subject=${upload##*:}
    outcome=$(/usr/bin/time -f '%M' -o "$work/rss" "$probe" "http://127.0.0.1:$port" uploadSnapshot \
        "$entries" "$subject")
    printf '%-22s %-18s %10s %9.1f  %s\n' "log-$entries-$subject" uploadSnapshot - \
        "$(echo "$(cat "$work/rss") / 1024" | bc -l)" "$outcome"
done
# Pushes of a local store holding a long-used account's log, as "Push to Cloud" sends it (the store
# is filled in a run of its own first).
for push in 100000:300; do
    entries=${push%%:*} subject=${push##*:}
    rm -rf "$work/local" && mkdir "$work/local"
    "$probe" - fillLocal "$work/local" "$entries" "$subject"
    outcome=$(/usr/bin/time -f '%M' -o "$work/rss" "$probe" "http://127.0.0.1:$port" pushFromLocal \
        "$work/local" | cut -c1-70)
    printf '%-22s %-18s %10s %9.1f  %s\n' "local-$entries-$subject" pushFromLocal - \
        "$(echo "$(cat "$work/rss") / 1024" | bc -l)" "$outcome"
done
