#!/usr/bin/python3
# Checks a CycloneDX 1.5 bill of materials against the format's JSON schema
# (the copy beside this file) with Debian's python3-jsonschema, and every
# SPDX licence and exception identifier in its licence expressions against
# the schema's own SPDX list. Prints what is wrong and exits 1.
#   check-sbom.py <bom.cdx.json>
import json
import os
import re
import sys

import jsonschema

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "schema")
schemas = {}
for name in os.listdir(here):
    if name.endswith(".schema.json"):
        with open(os.path.join(here, name), encoding="utf-8") as text:
            schemas[name] = json.load(text)
bom_schema = schemas["bom-1.5.SNAPSHOT.schema.json"]
# The schema refers to its neighbours by file name, relative to its $id.
store = {}
for name, schema in schemas.items():
    store[name] = schema
    store[schema.get("$id", name)] = schema
    store["http://cyclonedx.org/schema/" + name] = schema
resolver = jsonschema.RefResolver.from_schema(bom_schema, store=store)
validator = jsonschema.Draft7Validator(bom_schema, resolver=resolver, format_checker=jsonschema.FormatChecker())

with open(sys.argv[1], encoding="utf-8") as text:
    bom = json.load(text)
problems = [f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message}"
            for e in validator.iter_errors(bom)]

known = set(schemas["spdx.SNAPSHOT.schema.json"]["enum"])
def expressions(node):
    if isinstance(node, dict):
        if isinstance(node.get("expression"), str):
            yield node["expression"]
        for value in node.values():
            yield from expressions(value)
    elif isinstance(node, list):
        for value in node:
            yield from expressions(value)
for expression in expressions(bom):
    for token in re.findall(r"[A-Za-z0-9.+-]+", expression):
        if token in ("AND", "OR", "WITH") or token.startswith("LicenseRef-"):
            continue
        if token.rstrip("+") not in known:
            problems.append(f"licence expression '{expression}': {token} is no SPDX identifier")
for problem in problems:
    print("check-sbom.py:", problem)
sys.exit(1 if problems else 0)
