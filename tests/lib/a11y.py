"""The texts a host's dialogs show, read through the accessibility bus: the host runs with the
bridge on (NO_AT_BRIDGE=0) on a session bus of the test's own. Needs python3-gi with Atspi, so it
is imported only by the tests that read dialog texts."""
import time

from nm import DIALOG_WAIT

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def _labels(node):
    found = []
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        # A question's sentence is a label, the items of its list the cells of a table.
        if child.get_role() in (Atspi.Role.LABEL, Atspi.Role.TABLE_CELL) and child.get_name():
            found.append(child.get_name())
        found += _labels(child)
    return found


def wait_labels(pid, accept, timeout=DIALOG_WAIT):
    """The label texts in the open windows of process `pid`, in tree order, as soon as `accept`
    takes them; None when it has taken none within `timeout` seconds. Asking again until the
    texts are the awaited ones keeps a dialog just closed from being read in place of the next."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
                found = _labels(app)
            except GLib.Error:
                continue
            if accept(found):
                return found
        time.sleep(0.2)
    return None
