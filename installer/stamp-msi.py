#!/usr/bin/python3
# Sets the creation and last-saved dates in a package's summary information
# to a given time (seconds since 1970), so that a package built twice from
# the same files is the same file: wixl writes the time of the build there.
#   stamp-msi.py <package.msi> <seconds>
import sys

import gi

gi.require_version("Libmsi", "1.0")
from gi.repository import Libmsi  # noqa: E402

package, seconds = sys.argv[1], int(sys.argv[2])
# FILETIME: 100-nanosecond steps since 1601-01-01.
filetime = (seconds + 11644473600) * 10_000_000
database = Libmsi.Database.new(package, Libmsi.DbFlags.TRANSACT, None)
summary = Libmsi.SummaryInfo.new(database, 2)
summary.set_filetime(Libmsi.Property.CREATED_TM, filetime)
summary.set_filetime(Libmsi.Property.LASTSAVED_TM, filetime)
summary.persist()
database.commit()
