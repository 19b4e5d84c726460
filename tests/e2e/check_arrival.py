#!/usr/bin/env python3
"""Reads every stored mail of a folder (mailsink's .eml files) as a receiver would.

  check_arrival.py parts FOLDER
      Prints a JSON list, one entry per mail: the envelope recipients, the Auto-Submitted and
      List-Id headers, the content types in the order of the parts, the decoded plain and
      HTML alternatives, the attachment's content type and the defects Python's email package
      found under its strict policy (which raises on any header it cannot parse).
  check_arrival.py dkim FOLDER PUBLIC_KEY_DER
      Verifies every mail's DKIM signature with the key record built from the public key (RSA:
      the DER itself, Ed25519: its last 32 bytes), the key lookup stubbed; then the same mail
      with one body byte changed must fail. Prints one line per problem; exit status 1 when
      there is one.
"""
import base64
import email
import email.policy
import glob
import json
import os
import sys

import dkim

# Headers every signature must cover (those the mail has are all signed).
SIGNED = [b"from", b"to", b"subject", b"date", b"message-id", b"mime-version",
          b"content-type", b"auto-submitted"]


def stored(folder):
    for path in sorted(glob.glob(os.path.join(folder, "*.eml"))):
        with open(path, "rb") as f:
            yield path, f.read()


def without_envelope(raw):
    """The message as the relay received it: mailsink's X-Envelope lines come first."""
    lines = raw.split(b"\r\n")
    while lines and lines[0].startswith(b"X-Envelope-"):
        lines.pop(0)
    return b"\r\n".join(lines)


def parts(folder):
    found = []
    for path, raw in stored(folder):
        one = {"file": os.path.basename(path), "defects": [], "types": [], "plain": None,
               "html": None, "attachment_type": None}
        envelope = email.message_from_bytes(raw, policy=email.policy.compat32)
        one["rcpt"] = [v.strip("<>") for v in envelope.get_all("X-Envelope-To", [])]
        try:
            message = email.message_from_bytes(without_envelope(raw), policy=email.policy.strict)
            one["auto_submitted"] = message.get("Auto-Submitted")
            one["list_id"] = message.get("List-Id")
            for part in message.walk():
                one["defects"] += [type(d).__name__ for d in part.defects]
                kind = part.get_content_type()
                one["types"].append(kind)
                if part.get_content_disposition() == "attachment":
                    # as written, not as the parser would write it again
                    one["attachment_type"] = next(
                        v for k, v in part.raw_items() if k.lower() == "content-type")
                elif kind == "text/plain":
                    one["plain"] = part.get_content()
                elif kind == "text/html":
                    one["html"] = part.get_content()
        except Exception as error:  # a header the strict policy refuses
            one["defects"].append("%s: %s" % (type(error).__name__, error))
        found.append(one)
    print(json.dumps(found))
    return 0


def tag(signature, name):
    for item in signature.replace(b"\r\n", b"").replace(b"\t", b"").replace(b" ", b"").split(b";"):
        if item.startswith(name + b"="):
            return item[len(name) + 1:]
    return b""


def verify(folder, key_path):
    with open(key_path, "rb") as f:
        der = f.read()
    kind = b"ed25519" if len(der) < 64 else b"rsa"
    key = der[-32:] if kind == b"ed25519" else der
    record = b"v=DKIM1; k=" + kind + b"; p=" + base64.b64encode(key)
    lookup = lambda name, timeout=5: record  # noqa: E731
    problems = 0
    count = 0
    for path, raw in stored(folder):
        count += 1
        message = without_envelope(raw)
        if not dkim.verify(message, dnsfunc=lookup):
            print("%s: the signature does not verify" % path)
            problems += 1
        head, body = message.split(b"\r\n\r\n", 1)
        signature = head[head.find(b"DKIM-Signature:"):].split(b"\r\n\r\n")[0]
        signed = tag(signature, b"h").lower().split(b":")
        for name in SIGNED:
            if name not in signed:
                print("%s: %s is not signed (h=%s)" % (path, name.decode(), b":".join(signed)))
                problems += 1
        changed = head + b"\r\n\r\n" + body.replace(b"a", b"b", 1)
        if changed != message and dkim.verify(changed, dnsfunc=lookup):
            print("%s: a changed body still verifies" % path)
            problems += 1
    if count == 0:
        print("no mail in %s" % folder)
        problems += 1
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1] == "parts":
        sys.exit(parts(sys.argv[2]))
    sys.exit(verify(sys.argv[2], sys.argv[3]))
