#!/usr/bin/env python3
"""Checks the mails a real SMTP server stored (N.eml and N.json in a directory) against a JSON
list of expectations, using Python's email package: headers, MIME structure, the bytes of each
attachment. Prints every mismatch; exit status 1 when there is one."""
import email
import email.policy
import email.utils
import glob
import json
import os
import re
import sys

BOUNDARY = "QUILLON_BOUNDARY_MARKER_NUMBER"


def load(directory):
    mails = []
    for path in sorted(glob.glob(os.path.join(directory, "*.eml"))):
        with open(path, "rb") as f:
            message = email.message_from_bytes(f.read(), policy=email.policy.compat32)
        with open(path[:-4] + ".json") as f:
            envelope = json.load(f)
        mails.append((message, envelope))
    return mails


def check(expected, message, envelope, errors):
    tag = expected["subject"]

    def fail(text):
        errors.append(f"{tag}: {text}")

    for name in ("From", "Sender", "Reply-to"):
        if message[name] != expected["from"]:
            fail(f"{name} is {message[name]!r}")
    if message["To"] != expected["to"]:
        fail(f"To is {message['To']!r}")
    if message["MIME-Version"] != "1.0":
        fail(f"MIME-Version is {message['MIME-Version']!r}")
    if not re.fullmatch(r"<[^<>@\s]+@[^<>@\s]+>", message["Message-ID"] or ""):
        fail(f"Message-ID is {message['Message-ID']!r}")
    try:
        email.utils.parsedate_to_datetime(message["Date"])
    except (TypeError, ValueError):
        fail(f"Date is {message['Date']!r}")
    if envelope["mail_from"] != expected["from"]:
        fail(f"MAIL FROM was {envelope['mail_from']!r}")
    if envelope["rcpt_tos"] != expected["rcpt"]:
        fail(f"RCPT TO were {envelope['rcpt_tos']!r}")
    if envelope.get("login") != expected.get("login"):
        fail(f"login was {envelope.get('login')!r}")
    if envelope.get("tls") != expected.get("tls", False):
        fail(f"TLS was {envelope.get('tls')!r}")

    attachments = expected.get("attachments", [])
    if not attachments:
        if message.is_multipart():
            fail("is multipart")
        elif message.get_content_type() != expected["type"]:
            fail(f"type is {message.get_content_type()}")
        elif expected["body"] not in message.get_payload(decode=True).decode():
            fail(f"body is {message.get_payload()!r}")
        return
    if message.get_content_type() != "multipart/mixed" or message.get_boundary() != BOUNDARY:
        fail(f"structure is {message.get_content_type()} / {message.get_boundary()}")
        return
    parts = message.get_payload()
    if len(parts) != 1 + len(attachments):
        fail(f"{len(parts)} parts")
        return
    if parts[0].get_content_type() != expected["type"] or \
            expected["body"] not in parts[0].get_payload(decode=True).decode():
        fail(f"main text is {parts[0].get_content_type()} {parts[0].get_payload()!r}")
    for part, attachment in zip(parts[1:], attachments):
        if part.get_filename() != attachment["name"]:
            fail(f"file name is {part.get_filename()!r}")
        if part.get_content_type() != attachment["type"]:
            fail(f"attachment type is {part.get_content_type()}")
        with open(attachment["path"], "rb") as f:
            wanted = f.read()
        got = part.get_payload(decode=True)
        if attachment.get("text"):
            # A text part travels with CR LF line ends and gains the line end that closes the
            # part; the text itself must be unchanged.
            wanted = wanted.replace(b"\r", b"").rstrip(b"\n")
            got = got.replace(b"\r", b"").rstrip(b"\n")
        if got != wanted:
            fail(f"attachment {attachment['name']} differs: {len(got)} of {len(wanted)} bytes")


def main():
    directory, expected_file = sys.argv[1], sys.argv[2]
    with open(expected_file) as f:
        expectations = json.load(f)
    mails = load(directory)
    errors = []
    if len(mails) != len(expectations):
        errors.append(f"{len(mails)} mails arrived, {len(expectations)} expected")
    by_subject = {m["Subject"]: (m, e) for m, e in mails}
    for expected in expectations:
        if expected["subject"] not in by_subject:
            errors.append(f"{expected['subject']}: did not arrive")
            continue
        check(expected, *by_subject[expected["subject"]], errors)
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
