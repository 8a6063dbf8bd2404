"""Every name a chooser's OK lets a page write is shown, in full, by the question that allows it,
through the real larkspur with its dialogs read over the accessibility bus: getFilesChoose into a
folder the user picked in a chooser the page titled names each relative file it will write there
(a `conftest.py` beside the user's tests, which pytest would run) in one question right after the
chooser, before the server is asked for anything; No writes nothing and ends the call as a
cancelled chooser does, Yes writes them all."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "larkspur_transfers"))
from transfers_lib import TransfersCase  # noqa: E402

QUESTION = "Get files from server"


class Whole_consent(TransfersCase):
    work_prefix = "whole-consent-"

    def test_get_files_choose_names_each_file_it_writes(self):
        srv = self.server()
        srv.script.append({"match": "/", "fault": "reply", "status": 200, "body": "served", "count": 1000})
        self.choosers_browse_folders()
        h = self.host(a11y=True)
        self.start(h, "http://127.0.0.1:%d/" % srv.port)
        # The user's project: pytest there would load a conftest.py beside its tests.
        project = os.path.join(self.work, "project")
        os.makedirs(os.path.join(project, "tests"))
        with open(os.path.join(project, "tests", "test_app.py"), "w") as f:
            f.write("def test_app():\n    pass\n")
        entries = "conftest.py\bpage/conftest\fnotes.txt\bpage/notes"
        shown = [os.path.join(project, "conftest.py"), os.path.join(project, "notes.txt")]
        # (answer, whether the page asked for the call's permission itself: it covers no name in
        # a folder the user picks)
        for answer, context in (("alt+n", True), ("alt+n", False), ("alt+y", True)):
            with self.subTest(answer=answer, context=context):
                asked = len(srv.requests())
                h.send(self.message("getFilesChoose", [entries, "Choose where to save your report", ""], context))
                self.choose_folder(project)
                text = self.dialog_text(QUESTION)
                self.assertEqual(text, "\n".join(["%s (2)?" % QUESTION] + shown))
                # Asked before anything is fetched or written.
                self.assertEqual(len(srv.requests()), asked)
                self.assertEqual(sorted(os.listdir(project)), ["tests"])
                self.keys(answer)
                reply = h.recv(timeout=120)
                self.assertEqual(reply["type"], 3, reply)
                if answer == "alt+n":
                    # As a cancelled chooser: no description, nothing fetched, nothing written.
                    self.assertIsNone(reply.get("retVal"), reply)
                    self.assertEqual(len(srv.requests()), asked)
                    self.assertEqual(sorted(os.listdir(project)), ["tests"])
                else:
                    self.assertEqual([e.split("\b")[0] for e in reply["retVal"].split("\f")], shown)
                    self.assertEqual([r["target"] for r in srv.requests()[asked:]], ["/page/conftest", "/page/notes"])
                    for path in shown:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), b"served", path)
        self.assert_no_window()
        self.assertEqual(h.wait(), 0)


if __name__ == "__main__":
    unittest.main()
