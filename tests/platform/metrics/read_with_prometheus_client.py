"""Reads a text-format payload with Debian's prometheus_client parser and
prints what it understood as JSON, so the C++ tests can compare it with what
was gathered. Values are written with repr() to keep every bit and to carry
NaN and infinities through JSON. Exits 77 when the parser is not installed."""

import json
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(77)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        payload = f.read()
    families = []
    for fam in text_string_to_metric_families(payload):
        families.append({
            "name": fam.name,
            "type": fam.type,
            "help": fam.documentation,
            "samples": [{"name": s.name, "labels": s.labels, "value": repr(s.value)}
                        for s in fam.samples],
        })
    json.dump(families, sys.stdout)


if __name__ == "__main__":
    main()
