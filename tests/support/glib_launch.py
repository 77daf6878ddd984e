"""GLib's launcher as the second reader of desktop entries in tests.

glib_launch.py files RECORDS ENTRY...  loads each entry file as GLib does and starts it
glib_launch.py menu RECORDS            starts every application GLib's menu lists from the XDG
                                       data folders of the environment
glib_launch.py default TYPE            prints the desktop-file id of GLib's default application
                                       for the MIME type TYPE, or an empty line for none

Each start is as a menu makes it, with no files or URLs, and runs with RECORD=RECORDS/<n>, where
the entry's program (a recorder the test made) writes the argv it was given. Prints a line for
each entry: the file name (files) or the desktop-file id (menu), a tab, and n, or "-" when GLib
refused the entry or started nothing.
"""
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def start(app, record):
    context = Gio.AppLaunchContext()
    context.setenv("RECORD", record)
    pids = []
    flags = GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD
    try:
        app.launch_uris_as_manager([], context, flags, None, None,
                                   lambda _app, pid, _data: pids.append(pid), None)
    except GLib.Error:
        return False
    for pid in pids:
        os.waitpid(pid, 0)
    return bool(pids)


def main():
    mode, records = sys.argv[1], sys.argv[2]
    if mode == "default":
        app = Gio.AppInfo.get_default_for_type(records, False)
        print(app.get_id() if app else "", flush=True)
        return
    if mode == "files":
        apps = []
        for name in sys.argv[3:]:
            try:
                apps.append((name, Gio.DesktopAppInfo.new_from_filename(name)))
            except TypeError:  # how PyGObject reports the NULL GLib returns
                apps.append((name, None))
    else:
        apps = [(app.get_id(), app) for app in Gio.AppInfo.get_all()]
    for n, (name, app) in enumerate(apps):
        record = os.path.join(records, str(n))
        started = app is not None and start(app, record)
        print(name + "\t" + (str(n) if started else "-"), flush=True)


main()
