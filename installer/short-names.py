#!/usr/bin/python3
# Gives every file of a package whose name is not a valid 8.3 name a short
# name beside it ("ZBMESS~1.EXE|zbMessagingHost.exe"), unique in its folder:
# Windows Installer writes the short name where the volume or the
# SHORTFILENAMES property asks for short names, and without one it has
# nothing valid to write there (wixl writes the long name alone).
#   short-names.py <package.msi>
import re
import sys

import gi

gi.require_version("Libmsi", "1.0")
from gi.repository import Libmsi  # noqa: E402

# Characters a short name may not hold, besides those no file name may.
INVALID = re.compile(r'[\s\\?|><:/*"+,;=\[\].]')


def is_short(name):
    base, dot, ext = name.partition(".")
    return (0 < len(base) <= 8 and len(ext) <= 3 and "." not in ext and not INVALID.search(base)
            and not INVALID.search(ext) and (dot == "" or ext != ""))


def rows(database, sql):
    query = Libmsi.Query.new(database, sql)
    query.execute(None)
    found = []
    while (record := query.fetch()) is not None:
        found.append([record.get_string(i) for i in range(1, record.get_field_count() + 1)])
    query.close()
    return found


def main(package):
    database = Libmsi.Database.new(package, Libmsi.DbFlags.TRANSACT, None)
    files = rows(database, "SELECT `File`.`File`, `File`.`FileName`, `Component`.`Directory_` FROM `File`, "
                 "`Component` WHERE `File`.`Component_` = `Component`.`Component`")
    taken = {}  # folder -> short names in it, upper case
    for _, name, folder in files:
        short = name.split("|")[0] if "|" in name else name
        if is_short(short):
            taken.setdefault(folder, set()).add(short.upper())
    # In the order of the long names, so a build numbers them the same way.
    for key, name, folder in sorted(files, key=lambda f: (f[2], f[1].lower())):
        if "|" in name or is_short(name):
            continue
        stem, _, ext = name.rpartition(".") if "." in name else (name, "", "")
        stem, ext = INVALID.sub("", stem).upper() or "FILE", INVALID.sub("", ext).upper()[:3]
        used = taken.setdefault(folder, set())
        for number in range(1, 100000):
            tail = f"~{number}"
            short = stem[:8 - len(tail)] + tail + (f".{ext}" if ext else "")
            if short not in used:
                break
        else:
            sys.exit(f"short-names.py: no short name left for {name}")
        used.add(short)
        update = Libmsi.Query.new(database, f"UPDATE `File` SET `FileName` = '{short}|{name}' WHERE `File` = '{key}'")
        update.execute(None)
        update.close()
    database.commit()


if __name__ == "__main__":
    main(sys.argv[1])
