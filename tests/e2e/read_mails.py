#!/usr/bin/env python3
"""Reads every stored mail of a folder (mailsink's or a preview's .eml files) as a strict
receiver: Python's email package under email.policy.strict, every header of every part parsed,
any defect reported. Then the decoded subject, text and attachment of each mail are compared
with a JSON list of expectations:
  [{"rcpt": ["a@x.org"], "subject": "...", "body": ["piece", ...],
    "attachment": {"name": "...", "path": "..."} or null}, ...]
Body pieces are compared with runs of white space collapsed, since bodies are wrapped.
Prints every problem; exit status 1 when there is one."""
import email
import email.policy
import glob
import json
import os
import sys

HEADER_LINE_LIMIT = 78


def collapse(text):
    return " ".join(text.split())


def header_problems(raw):
    """Lines a receiver may refuse: 8-bit bytes anywhere, and header lines holding encoded
    words longer than 78 characters (an ASCII subject keeps its length as written)."""
    problems = []
    if any(byte > 127 for byte in raw):
        problems.append("holds 8-bit bytes")
    in_header = True
    for line in raw.split(b"\r\n"):
        if in_header and line == b"":
            in_header = False
        if len(line) > 998:
            problems.append(f"line of {len(line)} characters")
        if b"=?" in line and len(line) > HEADER_LINE_LIMIT:
            problems.append(f"encoded header line of {len(line)} characters: {line[:40]!r}")
    return problems


def defects(message):
    found = []
    for part in message.walk():
        found += [type(d).__name__ for d in part.defects]
        for name, value in part.items():
            found += [f"{name}: {type(d).__name__}" for d in getattr(value, "defects", ())]
    return found


def read(path):
    with open(path, "rb") as f:
        raw = f.read()
    problems = header_problems(raw)
    try:
        message = email.message_from_bytes(raw, policy=email.policy.strict)
    except Exception as error:  # strict raises on the first structural defect
        return None, problems + [f"does not parse: {error!r}"]
    problems += defects(message)
    mail = {"rcpt": message.get_all("X-Envelope-To", []), "subject": str(message["Subject"]),
            "body": None, "attachment": None, "parts": 0}
    mail["rcpt"] = [str(r).strip("<>") for r in mail["rcpt"]]
    try:
        for part in message.walk():
            if part.is_multipart():
                continue
            mail["parts"] += 1
            if part.get_content_disposition() == "attachment":
                mail["attachment"] = (part.get_filename(), part.get_payload(decode=True))
            elif mail["body"] is None:
                mail["body"] = part.get_content()
    except Exception as error:
        problems.append(f"cannot be decoded: {error!r}")
    return mail, problems


def compare(expected, mail):
    problems = []
    body = collapse(mail["body"] or "")
    for piece in expected.get("body", []):
        if collapse(piece) not in body:
            problems.append(f"body lacks {piece!r}: {body[:300]!r}")
    wanted = expected.get("attachment")
    if wanted is None:
        if mail["attachment"] is not None:
            problems.append(f"has an attachment {mail['attachment'][0]!r}")
        elif mail["parts"] != 1:
            problems.append(f"{mail['parts']} parts")
    elif mail["attachment"] is None:
        problems.append("has no attachment")
    else:
        name, data = mail["attachment"]
        with open(wanted["path"], "rb") as f:
            content = f.read()
        if name != wanted["name"]:
            problems.append(f"attachment name {name!r}, not {wanted['name']!r}")
        if data != content:
            problems.append(f"attachment differs: {len(data or b'')} of {len(content)} bytes")
        if mail["parts"] != 2:
            problems.append(f"{mail['parts']} parts")
    return problems


def main():
    directory, expected_file = sys.argv[1], sys.argv[2]
    with open(expected_file, encoding="utf-8") as f:
        expectations = json.load(f)
    errors = []
    mails = []
    for path in sorted(glob.glob(os.path.join(directory, "*.eml"))):
        mail, problems = read(path)
        errors += [f"{os.path.basename(path)}: {p}" for p in problems]
        if mail is not None:
            mails.append((os.path.basename(path), mail))
    if len(mails) != len(expectations):
        errors.append(f"{len(mails)} mails read, {len(expectations)} expected")
    for expected in expectations:
        matches = [(name, mail) for name, mail in mails
                   if mail["subject"] == expected["subject"]
                   and sorted(mail["rcpt"]) == sorted(expected["rcpt"])]
        if not matches:
            errors.append(f"no mail to {expected['rcpt']} with subject {expected['subject']!r}; "
                          f"subjects: {sorted(m['subject'] for _, m in mails)[:20]!r}")
            continue
        for name, mail in matches:
            errors += [f"{name}: {p}" for p in compare(expected, mail)]
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
