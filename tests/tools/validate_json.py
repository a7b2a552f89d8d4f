#!/usr/bin/env python3
"""Validates tcg-sim's JSON output against tools/cli/tcg-sim.schema.json.

Usage: validate_json.py SCHEMA FILE...  Each file holds one JSON document, or
one per line (run --json). Prints every violation; exit 1 when there is one."""
import json
import sys

import jsonschema


def documents(path):
    text = open(path, encoding="utf-8").read()
    try:
        yield json.loads(text)
    except json.JSONDecodeError:
        for line in text.splitlines():
            if line.strip():
                yield json.loads(line)


def main():
    schema = json.load(open(sys.argv[1], encoding="utf-8"))
    validator = jsonschema.Draft202012Validator(schema)
    bad = 0
    for path in sys.argv[2:]:
        count = 0
        for document in documents(path):
            count += 1
            for error in validator.iter_errors(document):
                bad += 1
                # For "matches none of the kinds", the reason the closest kind gives.
                if error.context:
                    error = jsonschema.exceptions.best_match(error.context)
                where = "/".join(str(p) for p in error.absolute_path)
                print(f"{path}: document {count}: at /{where}: {error.message[:300]}")
        if count == 0:
            bad += 1
            print(f"{path}: no JSON document")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
