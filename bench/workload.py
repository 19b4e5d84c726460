"""workload.py - the storm-warning workload of the benchmarks: AGENTS agents that each match
every one of DOCUMENTS documents, and a template of a typical alert's size.
    python3 bench/workload.py AGENTS DOCUMENTS [pipeline|short|bare]"""
import json
import sys

TEMPLATES = {
    "pipeline": "Dear AGENTNAME,\r\n\r\nA new document matches your profile USERNAME:\r\n\r\n"
                "  ZNETITLE\r\n  ZNEREFERENCE\r\n  weight RESULTWEIGHT, terms RESULTLINKS\r\n\r\n"
                "ZNECONTENT\r\n\r\n-- \r\nThe alert service\r\n",
    "short": "Dear AGENTNAME,\r\n\r\nA new document matches your profile USERNAME:\r\n\r\n"
             "  ZNETITLE\r\n  ZNEREFERENCE\r\n\r\nZNECONTENT\r\n\r\n-- \r\nThe alert service\r\n",
    "bare": "Dear AGENTNAME,\r\n\r\nA new document matches your profile USERNAME:\r\n\r\n"
            "  ZNETITLE\r\n  ZNEREFERENCE\r\n\r\nZNECONTENT\r\n",
}


def main():
    agents, documents = int(sys.argv[1]), int(sys.argv[2])
    template = TEMPLATES[sys.argv[3] if len(sys.argv) > 3 else "pipeline"]
    with open("agents.json", "w") as f:
        json.dump([{"username": "user%02d" % i, "email": "user%02d@example.test" % i,
                    "name": "User %d" % i, "training": "~[user%02d] storm warning coast" % i}
                   for i in range(agents)], f)
    with open("docs.jsonl", "w") as f:
        for i in range(documents):
            f.write(json.dumps({"reference": "http://example.test/doc%d" % i,
                                "title": "Storm warning %d" % i,
                                "content": "A storm warning was issued for the coast. " * 8})
                    + "\n")
    with open("mail.tpl", "w") as f:
        f.write(template)


if __name__ == "__main__":
    main()
